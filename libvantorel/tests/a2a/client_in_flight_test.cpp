// A thousand A2A calls in flight at once, as coroutines: the agent holds every request until all
// of them have arrived, so each call is waiting at the same moment. They must share the process's
// HTTP event loop rather than hold a thread each, and each must get its own answer back.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/a2a/client.hpp"

using namespace vantorel;

namespace {

constexpr int kCalls = 1000;
constexpr auto kBound = std::chrono::seconds(120);  // only catches a hang

int threads_of_this_process() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// An agent on one thread that answers tasks/get with the task named in the request, but only
// once release() was called; until then it holds every request it has read.
class HoldingAgent {
 public:
  HoldingAgent() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 4096);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingAgent() {
    stop_ = true;
    release();
    thread_.join();
    for (auto& [fd, in] : clients_) close(fd);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int held() const { return held_.load(); }
  void release() {
    released_ = true;
    const char byte = 0;
    static_cast<void>(write(wake_[1], &byte, 1));
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& [fd, in] : clients_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = accept(listener_, nullptr, nullptr);
        if (client >= 0) clients_[client];
      }
      if (fds[1].revents & POLLIN) {
        char drained[16];
        static_cast<void>(read(wake_[0], drained, sizeof drained));
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char chunk[4096];
        const ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          close(fds[i].fd);
          clients_.erase(fds[i].fd);
          continue;
        }
        clients_[fds[i].fd].append(chunk, static_cast<std::size_t>(n));
      }
      take_requests();
      if (released_) answer_held();
    }
  }

  void take_requests() {
    for (auto& [fd, in] : clients_) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::size_t at = in.find("Content-Length: ");
      const std::size_t length = at < end ? std::stoul(in.substr(at + 16)) : 0;
      if (in.size() < end + 4 + length) continue;
      held_requests_.emplace_back(fd, json::parse(in.substr(end + 4, length)));
      in.erase(0, end + 4 + length);
      ++held_;
    }
  }

  void answer_held() {
    for (auto& [fd, request] : held_requests_) {
      json task = {{"kind", "task"}, {"id", request["params"]["id"]}, {"contextId", "c"},
                   {"status", {{"state", "completed"}}}};
      const std::string body = json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", task}}.dump();
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
      static_cast<void>(send(fd, answer.data(), answer.size(), MSG_NOSIGNAL));
    }
    held_requests_.clear();
  }

  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::map<int, std::string> clients_;  // the server thread's only
  std::vector<std::pair<int, json>> held_requests_;
  std::atomic<int> held_{0};
  std::atomic<bool> released_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(A2AClientInFlight, AThousandCallsShareTheEventLoop) {
  HoldingAgent agent;
  a2a::A2AClient client(agent.url());
  asio::io_context io;
  std::vector<std::future<a2a::Task>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(asio::co_spawn(io, client.get_task_async("task-" + std::to_string(i), 0), asio::use_future));
  }
  const int before = threads_of_this_process();
  std::thread runner([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (agent.held() < kCalls && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(agent.held(), kCalls);
  // The runner, the shared event loop and its few lookup threads; a thread per call would add
  // a thousand.
  EXPECT_LE(threads_of_this_process(), before + 16);
  agent.release();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(calls[i].wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(calls[i].get().id, "task-" + std::to_string(i));
  }
  runner.join();
}
