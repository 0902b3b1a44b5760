// An object per process: a fork child gets its own pool, made once however many threads ask at
// once, and the parent's pool, busy at the fork, goes on untouched in the parent.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <future>
#include <thread>
#include <vector>

#include "vantorel/core/per_process.hpp"

namespace vantorel {
namespace {

using Pool = PerProcess<asio::thread_pool>;

// Posts a job to `pool` from `threads` threads at once; true when every job ran.
bool all_ran(Pool& pool, int threads) {
  std::vector<std::future<asio::thread_pool*>> seen;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  std::vector<std::promise<asio::thread_pool*>> promises(static_cast<std::size_t>(threads));
  for (auto& promise : promises) seen.push_back(promise.get_future());
  for (auto& promise : promises) {
    posters.emplace_back([&pool, &ran, &promise] {
      asio::thread_pool& here = pool.get();
      asio::post(here, [&ran, &promise, &here] {
        ++ran;
        promise.set_value(&here);
      });
    });
  }
  bool same = true;
  asio::thread_pool* first = nullptr;
  for (auto& future : seen) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    asio::thread_pool* got = future.get();
    if (first == nullptr) first = got;
    same = same && got == first;
  }
  for (std::thread& poster : posters) poster.join();
  return same && ran == threads;
}

TEST(PerProcess, AForkChildMakesItsOwnOnceAndTheParentKeepsItsOwn) {
  std::atomic<int> made{0};
  Pool pool([&made] {
    ++made;
    return std::make_unique<asio::thread_pool>(2);
  });
  ASSERT_TRUE(all_ran(pool, 8));
  asio::thread_pool* parents = pool.here();
  ASSERT_NE(parents, nullptr);

  // The parent's threads are in the middle of jobs at the fork.
  std::atomic<bool> release{false};
  for (int i = 0; i < 2; ++i) {
    asio::post(*parents, [&release] {
      while (!release) std::this_thread::yield();
    });
  }
  const int made_before = made;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a child that would wait for ever dies instead
    const bool ok = pool.here() == nullptr && all_ran(pool, 8) && pool.here() != parents &&
                    made > made_before;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  release = true;
  EXPECT_EQ(pool.here(), parents);
  EXPECT_EQ(made, made_before);
  EXPECT_TRUE(all_ran(pool, 8));
}

TEST(PerProcess, AFailedMakeLeavesNothingAndTheNextCallTriesAgain) {
  int attempts = 0;
  PerProcess<int> value([&attempts]() -> std::unique_ptr<int> {
    if (++attempts == 1) throw std::runtime_error("refused");
    return std::make_unique<int>(attempts);
  });
  EXPECT_THROW(value.get(), std::runtime_error);
  EXPECT_EQ(value.here(), nullptr);
  EXPECT_EQ(value.get(), 2);
  EXPECT_EQ(&value.get(), value.here());
}

}  // namespace
}  // namespace vantorel
