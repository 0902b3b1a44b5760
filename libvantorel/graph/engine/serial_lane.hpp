#pragma once
// Runs the tasks of a step whose nodes hold a process-wide lock while they work (Python nodes hold
// the interpreter lock) one after another on one thread. Spread over several workers such tasks
// only pass the lock from thread to thread, and each pass costs two context switches, so a
// fan-out of short Python nodes gets slower with every worker added.
//
// One coroutine drives the lane. Helpers, one per further worker, wake every `patience` and take
// the next task only while the driver's current task has run longer than that: a task that waits
// on I/O or on a sibling (having let the lock go) then no longer holds up the others, and tasks
// that wait for each other all get started.

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vantorel::graph::detail {

class SerialLane {
 public:
  using Clock = std::chrono::steady_clock;

  SerialLane(std::size_t count, Clock::duration patience) : count_(count), patience_(patience) {}
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // Runs tasks in order until every one has been taken. `run(i)` returns an awaitable<void> that
  // does not throw.
  template <class Run>
  asio::awaitable<void> drive(Run& run) {
    for (std::size_t i = next_++; i < count_; i = next_++) {
      running_since_.store(Clock::now().time_since_epoch().count());
      auto task = run(i);
      co_await std::move(task);
    }
    running_since_.store(0);
    std::lock_guard lock(mutex_);
    finished_ = true;
    // A timer is used only on its helper's strand, so the cancel goes there too; the share keeps
    // the timer alive should the helper end first.
    for (const auto& timer : waiting_) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }

  // Takes tasks while the driver is held up; returns once every task has been taken. Must run on
  // a strand of its own.
  template <class Run>
  asio::awaitable<void> help(Run& run) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    while (next_.load() < count_) {
      timer->expires_after(patience_);
      {
        std::lock_guard lock(mutex_);
        if (finished_) break;
        waiting_.push_back(timer);
      }
      try {
        auto wait = timer->async_wait(asio::use_awaitable);
        co_await std::move(wait);
      } catch (...) {
        // Cancelled: the driver has taken the last task.
      }
      {
        std::lock_guard lock(mutex_);
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), timer));
        if (finished_) break;
      }
      if (!driver_held_up()) continue;
      const std::size_t i = next_++;
      if (i >= count_) break;
      auto task = run(i);
      co_await std::move(task);
    }
  }

 private:
  bool driver_held_up() const {
    const auto since = running_since_.load();
    return since != 0 && Clock::now().time_since_epoch().count() - since > patience_.count();
  }

  const std::size_t count_;
  const Clock::duration patience_;
  std::atomic<std::size_t> next_{0};
  std::atomic<Clock::rep> running_since_{0};  // when the driver's current task began; 0: none
  std::mutex mutex_;
  bool finished_ = false;                    // guarded by mutex_
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;  // guarded by mutex_: to cancel
};

// lane.help(run) on a strand of its own on `executor`.
template <class Run>
asio::awaitable<void> help_on_strand(SerialLane& lane, Run& run, asio::any_io_executor executor) {
  auto strand = asio::make_strand(executor);
  auto help = asio::co_spawn(strand, lane.help(run), asio::use_awaitable);
  co_await std::move(help);
}

}  // namespace vantorel::graph::detail
