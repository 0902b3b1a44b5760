#pragma once
// A loopback server that accepts connections and never answers, so only a cancellation or the
// provider's end can end a call; one that answers every request at once and keeps the
// connection; and a provider of the transport a parametrised test names ("libcurl", "native" or
// "websocket") pointed at either. The provider's 30 s timeout is a backstop: a call that should
// end some other way fails instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/llm/providers.hpp"

namespace vantorel::llm::test_support {

// A listening socket on 127.0.0.1 at a free port, which goes to `port`.
inline int listen_on_loopback(int backlog, int& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, backlog);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return listener;
}

class SilentServer {
 public:
  SilentServer() {
    listener_ = listen_on_loopback(128, port_);
    thread_ = std::thread([this] {
      while (true) {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    for (int client : clients_) close(client);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  void wait_accepted() const {
    while (accepted() == 0) std::this_thread::yield();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::thread thread_;
};

// Answers each request with a fixed JSON body, keeping the connection, on a thread per
// connection; counts the connections it saw and how many are open.
class AnsweringServer {
 public:
  AnsweringServer() {
    listener_ = listen_on_loopback(512, port_);
    acceptor_ = std::thread([this] {
      while (true) {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        ++accepted_;
        ++open_;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        serving_.emplace_back([this, client] { serve(client); });
      }
    });
  }
  ~AnsweringServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int client : clients_) shutdown(client, SHUT_RDWR);
    for (auto& t : serving_) t.join();
    for (int client : clients_) close(client);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }

 private:
  void serve(int client) {
    static const std::string kBody = R"({"id":"r","object":"chat.completion","model":"m","choices":[{"index":0,)"
                                     R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    std::string in;
    char chunk[4096];
    while (true) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) {
          in.erase(0, end + 4 + length);
          if (send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      const ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
    }
    --open_;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> serving_;
  std::thread acceptor_;
};

// `schema`: the own client's; "openai" reads AnsweringServer's answers.
inline std::shared_ptr<Provider> loopback_provider(const std::string& transport, const std::string& url,
                                                   std::size_t max_concurrent_requests = kDefaultMaxConcurrentRequests,
                                                   const std::string& schema = "openai-responses") {
  if (transport == "libcurl") {
    OpenAIProvider::Config c;
    c.base_url = url;
    c.allow_insecure_loopback = true;
    c.timeout_seconds = 30;
    c.max_concurrent_requests = max_concurrent_requests;
    return OpenAIProvider::create(c);
  }
  SchemaProvider::Config c;
  c.schema_path = schema;
  c.base_url_override = url;
  c.allow_insecure_loopback = true;
  c.timeout_seconds = 30;
  c.use_websocket = transport == "websocket";
  c.max_concurrent_requests = max_concurrent_requests;
  return SchemaProvider::create(c);
}

}  // namespace vantorel::llm::test_support
