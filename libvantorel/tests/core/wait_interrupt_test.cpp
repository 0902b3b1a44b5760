// A wait for a lock held elsewhere ends when the waiting thread's check says so, and only that
// thread's: checks are per thread, nested scopes restore the outer one, and waiters that are
// never interrupted all get the lock in the end.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel {
namespace {

class FlagCheck final : public WaitInterruptCheck {
 public:
  bool interrupted() noexcept override {
    ++calls;
    return raised.load();
  }
  std::atomic<bool> raised{false};
  std::atomic<int> calls{0};
};

TEST(WaitInterrupt, AnInterruptedLockWaitThrowsAndLeavesTheLockToItsHolder) {
  std::timed_mutex mutex;
  std::unique_lock held(mutex);
  FlagCheck check;
  std::atomic<bool> threw{false};
  std::thread waiter([&] {
    const WaitInterruptScope scope(check);
    try {
      auto lock = lock_interruptibly(mutex);
    } catch (const CancelledException&) {
      threw = true;
    }
  });
  while (check.calls.load() == 0) std::this_thread::yield();
  check.raised = true;
  waiter.join();
  EXPECT_TRUE(threw.load());
  EXPECT_TRUE(held.owns_lock());
}

TEST(WaitInterrupt, ChecksBelongToTheirThreadAndNestedScopesRestoreTheOuter) {
  FlagCheck outer;
  FlagCheck inner;
  outer.raised = true;
  EXPECT_FALSE(wait_interrupted());
  {
    const WaitInterruptScope a(outer);
    std::atomic<bool> elsewhere{true};
    std::thread([&] { elsewhere = wait_interrupted(); }).join();
    EXPECT_FALSE(elsewhere.load());
    {
      const WaitInterruptScope b(inner);
      EXPECT_FALSE(wait_interrupted());
    }
    EXPECT_TRUE(wait_interrupted());
  }
  EXPECT_FALSE(wait_interrupted());
}

TEST(WaitInterrupt, WaitersThatAreNeverInterruptedAllGetTheLock) {
  std::timed_mutex mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FlagCheck check;
      // Half the threads wait with a check installed, half without.
      std::optional<WaitInterruptScope> scope;
      if (t % 2 == 0) scope.emplace(check);
      for (int i = 0; i < 500; ++i) {
        auto lock = lock_interruptibly(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 2000);
}

}  // namespace
}  // namespace vantorel
