// Where the runtime-context layer's coroutines run their store calls: in place inside a blocking
// call, on the pool otherwise, with results and exceptions handed back to the awaiting coroutine.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/core/store_calls.hpp"
#include "vantorel/core/run_to_completion.hpp"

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

}  // namespace
}  // namespace vantorel
