#pragma once
// Runs the tasks of a step whose nodes hold a process-wide lock while they work (Python nodes hold
// the interpreter lock) one after another on the run's own thread. Spread over several threads
// such tasks only pass the lock from thread to thread, each pass costing two context switches,
// and every thread that enters Python for the first time pays for a fresh interpreter thread
// state; the run's thread has one already and waits for the step anyway.
//
// Tasks that let the lock go (waiting on I/O, a timer or one another) should still overlap. A
// watcher on the worker pool looks every `interval`, and less often while the lane stays as it
// is, at the processor time the whole process used meanwhile: when that stayed well below the
// time that passed while the driver sleeps in a task it began a while ago, on two looks in a
// row, the lock is mostly free, and helpers on the pool take tasks beside the driver; once the process is busy again,
// the helpers stop after their current task. Tasks that keep the lock, here or in other runs
// and threads of the process, never bring a helper in.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vantorel::graph::detail {

class SerialLane : public std::enable_shared_from_this<SerialLane> {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns the awaitable that runs task i. Called only for a task not yet taken, so what it
  // refers to need live only until the last task has ended.
  using Run = std::function<asio::awaitable<void>(std::size_t)>;

  // `helpers`: at most this many tasks run beside the driver's. `done` is called once, by the
  // thread that ends the last task.
  SerialLane(std::size_t count, std::size_t helpers, Clock::duration interval, Run run,
             std::function<void()> done);
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // Runs tasks in order on the calling coroutine's executor until every one has been taken;
  // helpers run on `pool`. Tasks taken by helpers may still be running when it returns: `done`
  // tells when the last has ended. Call once, on a lane held by a shared_ptr.
  asio::awaitable<void> drive(asio::any_io_executor pool);

  // The first exception a task let out, if any.
  std::exception_ptr error();

 private:
  static constexpr pid_t kNoThread = -1;
  static constexpr int kLongestWait = 8;  // in intervals

  static asio::awaitable<void> help(std::shared_ptr<SerialLane> self, std::size_t helper);
  void watch(std::shared_ptr<asio::steady_timer> timer);
  // Counts a task ended, keeping what it let out; the last calls done_.
  void finish_one(std::exception_ptr error);

  const std::size_t count_;
  const Clock::duration interval_;
  const Run run_;
  std::function<void()> done_;  // called and let go of by the thread that ends the last task
  asio::any_io_executor pool_;  // set by drive() before the watcher starts
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  std::atomic<pid_t> driver_{kNoThread};  // the thread running the driver's task
  std::atomic<Clock::rep> task_since_{0};  // when the driver began its current task
  std::atomic<bool> open_{false};         // the lock has been mostly free: helpers may take tasks
  std::unique_ptr<std::atomic<bool>[]> helping_;  // by helper: running
  const std::size_t helpers_;
  // The watcher's own: one of its looks runs at a time.
  Clock::time_point last_look_;
  Clock::duration wait_{};  // until the next look
  std::optional<std::chrono::nanoseconds> last_used_;
  std::optional<Clock::rep> asleep_in_;  // the driver's task the last look found it asleep in
  std::mutex mutex_;
  std::exception_ptr error_;  // guarded by mutex_
};

}  // namespace vantorel::graph::detail
