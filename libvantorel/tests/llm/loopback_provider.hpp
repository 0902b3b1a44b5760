#pragma once
// A loopback server that accepts connections and never answers, so only a cancellation or the
// provider's end can end a call; and a provider of the transport a parametrised test names
// ("libcurl", "native" or "websocket") pointed at it. The provider's 30 s timeout is a backstop:
// a call that should end some other way fails instead of hanging.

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

class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 128);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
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

inline std::shared_ptr<Provider> loopback_provider(const std::string& transport, const std::string& url) {
  if (transport == "libcurl") {
    OpenAIProvider::Config c;
    c.base_url = url;
    c.allow_insecure_loopback = true;
    c.timeout_seconds = 30;
    return OpenAIProvider::create(c);
  }
  SchemaProvider::Config c;
  c.schema_path = "openai-responses";
  c.base_url_override = url;
  c.allow_insecure_loopback = true;
  c.timeout_seconds = 30;
  c.use_websocket = transport == "websocket";
  return SchemaProvider::create(c);
}

}  // namespace vantorel::llm::test_support
