// Where the runtime-context layer's coroutines run their store calls: in place inside a blocking
// call, on the pool otherwise, with results and exceptions handed back to the awaiting coroutine.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/core/run_stop.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/core/store_calls.hpp"

namespace vantorel {
namespace {

// A result without a default constructor, as a store's records are.
struct Answer {
  explicit Answer(int v) : value(v) {}
  int value;
};

TEST(StoreCalls, ABlockingCallRunsTheStoreCallOnItsOwnThread) {
  StoreCalls calls;
  std::thread::id ran_on;
  const int value = run_to_completion([&]() -> asio::awaitable<int> {
    auto calling = calls.run([&] {
      ran_on = std::this_thread::get_id();
      return Answer(7);
    });
    co_return (co_await std::move(calling)).value;
  }());
  EXPECT_EQ(value, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(StoreCalls, RacingCoroutinesOnSeveralThreadsNeverRunAStoreCallThere) {
  constexpr int kCoroutines = 400;
  std::mutex mutex;
  std::set<std::thread::id> runtime_threads;
  std::set<std::thread::id> store_threads;
  std::atomic<int> sum{0};
  std::atomic<int> failures{0};
  {
    StoreCalls calls;  // outlives the io_context's work; its pool starts on the first call
    asio::io_context io;
    for (int n = 0; n < kCoroutines; ++n) {
      asio::co_spawn(
          io,
          [&, n]() -> asio::awaitable<void> {
            {
              std::lock_guard lock(mutex);
              runtime_threads.insert(std::this_thread::get_id());
            }
            auto calling = calls.run([&, n] {
              {
                std::lock_guard lock(mutex);
                store_threads.insert(std::this_thread::get_id());
              }
              if (n % 10 == 0) throw std::runtime_error("store down");
              return Answer(n);
            });
            try {
              sum += (co_await std::move(calling)).value;
            } catch (const std::runtime_error& e) {
              EXPECT_STREQ(e.what(), "store down");
              ++failures;
            }
          },
          asio::detached);
    }
    std::vector<std::thread> runners;
    for (int t = 0; t < 3; ++t) runners.emplace_back([&io] { io.run(); });
    for (auto& runner : runners) runner.join();
  }
  int expected = 0;
  for (int n = 0; n < kCoroutines; ++n) expected += n % 10 == 0 ? 0 : n;
  EXPECT_EQ(sum.load(), expected);
  EXPECT_EQ(failures.load(), kCoroutines / 10);
  ASSERT_EQ(store_threads.size(), 1u);
  for (const auto& id : store_threads) EXPECT_EQ(runtime_threads.count(id), 0u);
}

// Runs whose store calls queue behind another run's long call: each is cancelled at a moment of
// its own (before its call is queued, while it is queued, as it starts), and either ends at once
// with its stop's error without its call ever starting, or its call ran whole. Every call that
// started finished, and none ran after its coroutine had gone on.
TEST(StoreCalls, ACancelledRunLeavesTheQueueAtOnceAndItsCallNeverStartsLate) {
  constexpr int kRuns = 200;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> abandoned{0};
  std::atomic<int> late{0};
  std::atomic<bool> release_blocker{false};
  {
    StoreCalls calls;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    // The call that holds the store's one thread, like another run's busy wait.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await calls.run([&] {
        while (!release_blocker) std::this_thread::yield();
        return 0;
      });
    }, asio::detached);
    std::vector<std::shared_ptr<CancelToken>> tokens;
    for (int n = 0; n < kRuns; ++n) {
      auto token = std::make_shared<CancelToken>();
      tokens.push_back(token);
      auto stop = RunStop::make(token, std::nullopt);
      asio::co_spawn(run_executor(io.get_executor(), stop), [&, n]() -> asio::awaitable<void> {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto calling = calls.run([&, gone] {
          if (*gone) ++late;
          ++started;
          ++finished;
          return n;
        });
        try {
          EXPECT_EQ(co_await std::move(calling), n);
        } catch (const RunStopped& stopped) {
          EXPECT_NE(std::string(stopped.what()).find("run cancelled"), std::string::npos);
          ++abandoned;
        }
        *gone = true;
      }, asio::detached);
    }
    // Each coroutine queues its call in its first slice on the one io thread: after this marker.
    std::atomic<bool> all_queued{false};
    asio::post(io, [&] { all_queued = true; });
    std::thread runner([&io] { io.run(); });
    while (!all_queued) std::this_thread::yield();
    // Half are cancelled while queued behind the blocker; they must end before it lets go.
    for (int n = 0; n < kRuns; n += 2) tokens[static_cast<std::size_t>(n)]->cancel();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (abandoned < kRuns / 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(abandoned.load(), kRuns / 2);
    EXPECT_EQ(started.load(), 0);
    // The rest race their cancel against their call's start.
    std::thread canceller([&] {
      for (int n = 1; n < kRuns; n += 2) tokens[static_cast<std::size_t>(n)]->cancel();
    });
    release_blocker = true;
    canceller.join();
    guard.reset();
    runner.join();
  }
  EXPECT_EQ(started.load() + abandoned.load(), kRuns);
  EXPECT_EQ(finished.load(), started.load());
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace vantorel
