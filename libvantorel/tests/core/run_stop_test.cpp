// A run's stop reaches every wait inside it, and only that run's: the deadline watch cancels
// the token of each run whose deadline passed and never touches one already gone, coroutines of
// two runs interleaved on shared threads each see their own stop whenever they run, a store call
// carries it onto the store's thread, and the engine's waits end on it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/core/run_stop.hpp"
#include "vantorel/core/store_calls.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

TEST(RunStop, TheWatchCancelsTokensPastTheirDeadlineAndForgetsStopsThatWent) {
  // Threads make and drop stops at once: some live past their deadline, some go before it.
  std::vector<std::thread> threads;
  std::atomic<int> fired{0};
  std::atomic<int> early{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool outlive = (i + t) % 2 == 0;
        auto deadline = RunStop::Clock::now() + (outlive ? 1ms : 10s);
        auto stop = RunStop::make(nullptr, deadline);
        if (outlive) {
          while (!stop->token()->is_cancelled()) std::this_thread::yield();
          EXPECT_TRUE(stop->timed_out());
          fired++;
        } else if (stop->token()->is_cancelled()) {
          early++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fired.load(), 400);
  EXPECT_EQ(early.load(), 0);
}

TEST(RunStop, TheCallersCancelAndTheEnclosingRunsStopReachTheToken) {
  auto caller = std::make_shared<CancelToken>();
  auto outer = RunStop::make(caller, std::nullopt);
  std::shared_ptr<RunStop> inner;
  {
    const RunStopScope scope(outer);
    inner = RunStop::make(nullptr, std::nullopt);
  }
  EXPECT_FALSE(inner->stopped());
  caller->cancel();
  EXPECT_TRUE(outer->stopped() && inner->stopped());
  EXPECT_FALSE(outer->timed_out());
  EXPECT_NE(std::string(outer->error("before step 1").what()).find("run cancelled"), std::string::npos);
}

// A run inside another (a subgraph's) is handed a token that the enclosing run's stop cancels
// (its step's): once the enclosing run stopped, the inner run's error says why that one did, at
// any depth; a token of its own cancelled alone (a failing sibling's) is a cancel.
TEST(RunStop, AnInnerRunNamesWhatStoppedTheRunsItRunsInside) {
  enum class Cause { Deadline, Cancel, InnerTokenAlone };
  for (Cause cause : {Cause::Deadline, Cause::Cancel, Cause::InnerTokenAlone}) {
    for (int depth = 1; depth <= 3; ++depth) {
      auto caller = std::make_shared<CancelToken>();
      const auto deadline = RunStop::Clock::now() + (cause == Cause::Deadline ? 1ms : 1h);
      std::vector<std::shared_ptr<RunStop>> stops{RunStop::make(caller, deadline, nullptr)};
      std::shared_ptr<CancelToken> innermost_token;
      for (int level = 0; level < depth; ++level) {
        innermost_token = stops.back()->token()->make_child();
        stops.push_back(RunStop::make(innermost_token, deadline, stops.back()));
      }
      const std::shared_ptr<RunStop>& inner = stops.back();
      if (cause == Cause::Cancel) caller->cancel();
      if (cause == Cause::InnerTokenAlone) innermost_token->cancel();
      while (!inner->token()->is_cancelled()) std::this_thread::yield();
      const std::string text = inner->error("after step 0").what();
      const char* expected = cause == Cause::Deadline ? "run timed out" : "run cancelled";
      EXPECT_NE(text.find(expected), std::string::npos) << depth << ": " << text;
      EXPECT_EQ(inner->timed_out(), cause == Cause::Deadline) << depth;
      EXPECT_EQ(stops.front()->stopped(), cause != Cause::InnerTokenAlone) << depth;
    }
  }
}

// Each coroutine checks, at every resumption, that its own run's stop is the current one.
asio::awaitable<void> sees_only_its_own(std::shared_ptr<RunStop> own, std::atomic<int>& wrong) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 50; ++i) {
    if (current_run_stop() != own) wrong++;
    timer.expires_after(std::chrono::microseconds(50 * (i % 3)));
    co_await timer.async_wait(asio::use_awaitable);
    if (current_run_stop() != own) wrong++;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(RunStop, InterleavedRunsOnSharedThreadsEachSeeTheirOwnStop) {
  asio::thread_pool pool(4);
  std::atomic<int> wrong{0};
  std::vector<std::shared_ptr<RunStop>> stops;
  std::vector<std::future<void>> done;
  for (int run = 0; run < 16; ++run) {
    stops.push_back(RunStop::make(nullptr, std::nullopt));
    done.push_back(asio::co_spawn(run_executor(pool.get_executor(), stops.back()),
                                  sees_only_its_own(stops.back(), wrong), asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(current_run_stop(), nullptr);
}

asio::awaitable<std::shared_ptr<RunStop>> seen_by_store_call(StoreCalls& calls) {
  co_return co_await calls.run([] { return current_run_stop(); });
}

TEST(RunStop, AStoreCallRunsWithItsCallersStopOnTheStoreThread) {
  StoreCalls calls;
  asio::thread_pool pool(2);
  auto stop = RunStop::make(nullptr, std::nullopt);
  auto seen = asio::co_spawn(run_executor(pool.get_executor(), stop), seen_by_store_call(calls),
                             asio::use_future);
  EXPECT_EQ(seen.get(), stop);
  // Not left behind on the store's thread for the next caller.
  auto after = asio::co_spawn(pool.get_executor(), seen_by_store_call(calls), asio::use_future);
  EXPECT_EQ(after.get(), nullptr);
  pool.join();
}

TEST(RunStop, ALockWaitEndsAtTheRunsDeadlineAndSaysSo) {
  std::timed_mutex mutex;
  std::unique_lock held(mutex);
  auto stop = RunStop::make(nullptr, RunStop::Clock::now() + 50ms);
  std::string message;
  std::thread waiter([&] {
    const RunStopScope scope(stop);
    try {
      auto lock = lock_interruptibly(mutex);
    } catch (const RunStopped& stopped) {
      message = stopped.what();
    }
    EXPECT_TRUE(wait_interrupted());
  });
  waiter.join();
  EXPECT_NE(message.find("run timed out"), std::string::npos) << message;
  EXPECT_TRUE(held.owns_lock());
  EXPECT_FALSE(wait_interrupted());
}

}  // namespace
}  // namespace vantorel
