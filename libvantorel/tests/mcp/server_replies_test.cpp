// Replies to a server's requests: never more in flight than the bound, what waits bounded in
// bytes and the rest dropped, and every reply taken sent exactly once, also when replies end on
// other threads, or at once inside the send, while more are offered.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server_replies.hpp"

namespace vantorel::mcp {
namespace {

TEST(McpServerReplies, HeldRepliesBoundWhatIsInFlightAndWhatWaits) {
  std::mutex mutex;
  std::vector<std::function<void()>> held;
  std::vector<std::string> sent;
  auto replies = std::make_shared<ServerReplies>(
      4, 16 << 10, [&](std::string, std::string body, std::function<void()> finished) {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(body));
        held.push_back(std::move(finished));
      });
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += replies->offer("s", std::to_string(i) + std::string(1024, 'x'));
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_GT(taken, 4 + 8);  // 16 KiB hold more than eight of 1 KiB
  EXPECT_LT(taken, 4 + 16);
  // As each held reply ends, a waiting one goes, in the order offered; the dropped never go.
  for (std::size_t next = 0; next < held.size(); ++next) {
    std::function<void()> finished;
    {
      std::lock_guard lock(mutex);
      finished = held[next];
    }
    finished();
  }
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(taken));
  for (int i = 0; i < taken; ++i) EXPECT_EQ(sent[i].substr(0, sent[i].find('x')), std::to_string(i));
  EXPECT_TRUE(replies->offer("s", "after"));
  EXPECT_EQ(sent.back(), "after");
}

TEST(McpServerReplies, RepliesEndingOnOtherThreadsAndInsideTheSendAreEachSentOnce) {
  constexpr std::size_t kInFlight = 3;
  std::atomic<int> in_flight{0}, most{0}, sent{0};
  std::mutex mutex;
  std::vector<std::function<void()>> to_end;  // ended by the finisher threads
  std::atomic<bool> offering{true};
  auto replies = std::make_shared<ServerReplies>(
      kInFlight, 64 << 10, [&](std::string, std::string body, std::function<void()> finished) {
        const int now = ++in_flight;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++sent;
        if (body.back() % 2 == 0) {  // ends at once, before the send returns
          --in_flight;
          finished();
          return;
        }
        std::lock_guard lock(mutex);
        to_end.push_back([&, finished = std::move(finished)] {
          --in_flight;
          finished();
        });
      });
  std::vector<std::thread> finishers;
  for (int t = 0; t < 2; ++t) {
    finishers.emplace_back([&] {
      for (;;) {
        std::function<void()> next;
        {
          std::lock_guard lock(mutex);
          if (!to_end.empty()) {
            next = std::move(to_end.back());
            to_end.pop_back();
          }
        }
        if (next) {
          next();
        } else if (!offering) {
          std::lock_guard lock(mutex);
          if (to_end.empty() && in_flight == 0) return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::atomic<int> taken{0};
  std::vector<std::thread> offerers;
  for (int t = 0; t < 4; ++t) {
    offerers.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) taken += replies->offer("s", std::to_string(t * 10000 + i));
    });
  }
  for (auto& thread : offerers) thread.join();
  offering = false;
  for (auto& thread : finishers) thread.join();
  EXPECT_LE(most.load(), static_cast<int>(kInFlight));
  EXPECT_EQ(sent.load(), taken.load());
  EXPECT_GT(taken.load(), 0);
}

}  // namespace
}  // namespace vantorel::mcp
