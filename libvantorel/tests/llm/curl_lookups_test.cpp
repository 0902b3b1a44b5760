// The lookups libcurl's transfers are handed: blocking callers on many threads at once, each
// with its own deadline, share one lookup of a host and leave it as they give up, while the
// lookup may end at any moment. Every caller gets the addresses or its own timeout, once.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "llm/curl_lookups.hpp"
#include "vantorel/llm/name_service.hpp"

using namespace vantorel::llm;

namespace {

// A name server that reads nothing and answers nothing.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    use_name_servers("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  }
  ~SilentNameServer() {
    use_name_servers("");
    ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// An event loop on a thread of its own, as the process's shared one.
class LoopThread {
 public:
  LoopThread() : runner_([this] { io.run(); }) {}
  ~LoopThread() {
    guard_.reset();
    runner_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
  std::thread runner_;
};

}  // namespace

TEST(CurlLookups, CallersOnManyThreadsShareALookupAndLeaveItAtTheirOwnDeadlines) {
  SilentNameServer silent;
  LoopThread loop;
  const auto shared = std::make_shared<CurlLookups>(loop.io);
  HttpRequest request;
  request.url = "https://silent.test/";
  request.timeout_seconds = 1;
  std::atomic<int> timed_out{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] {
      std::mt19937 random(i);
      for (int round = 0; round < 4; ++round) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 60);
        try {
          shared->find_blocking("silent.test", request, deadline);
        } catch (const HttpError& e) {
          if (std::string(e.what()).find("while looking up silent.test") != std::string::npos) ++timed_out;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(timed_out.load(), 64);
}

TEST(CurlLookups, CallersThatGiveUpAsTheAnswerComesGetTheAddressesOrTheirTimeout) {
  LoopThread loop;
  const auto shared = std::make_shared<CurlLookups>(loop.io);
  HttpRequest request;
  request.url = "https://localhost/";
  request.timeout_seconds = 1;
  std::atomic<int> answered{0};
  std::atomic<int> timed_out{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] {
      std::mt19937 random(i);
      for (int round = 0; round < 20; ++round) {
        // Some deadlines passed already, some pass about as the hosts file answers.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
        try {
          const CurlLookups::Addresses found = shared->find_blocking("localhost", request, deadline);
          if (!found.empty()) ++answered;
        } catch (const HttpError&) {
          ++timed_out;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load() + timed_out.load(), 320);
  EXPECT_GT(answered.load(), 0);
}
