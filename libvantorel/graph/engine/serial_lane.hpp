#pragma once
// Runs the tasks of a step whose nodes hold a process-wide lock while they work (Python nodes hold
// the interpreter lock) one after another on the run's own thread. Spread over several threads
// such tasks only pass the lock from thread to thread, each pass costing two context switches,
// and every thread that enters Python for the first time pays for a fresh interpreter thread
// state; the run's thread has one already and waits for the step anyway.
//
// Tasks that let the lock go (waiting on I/O, a timer or one another) should still overlap. A
// watcher on the worker pool samples, every `interval`, how much processor time the lane's
// threads used: while that stays well below the time that passed and the driver is asleep, the
// lock is mostly free, and helpers on the pool take tasks beside the driver; once the lane's
// threads are busy again, the helpers stop after their current task. A task that keeps the lock
// never brings a helper in.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <sys/types.h>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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
  static constexpr clockid_t kNoClock = -1;
  static constexpr pid_t kNoThread = -1;
  struct Slot {  // the driver's (0) or a helper's; of the thread running its task
    std::atomic<bool> active{false};
    std::atomic<clockid_t> clock{kNoClock};
    std::atomic<pid_t> thread{kNoThread};
  };
  struct Reading {
    clockid_t clock = kNoClock;
    std::chrono::nanoseconds used{0};
  };

  // Counts a task ended, keeping what it let out; the last calls done_.
  void finish_one(std::exception_ptr error);
  static asio::awaitable<void> help(std::shared_ptr<SerialLane> self, std::size_t slot);
  void watch(std::shared_ptr<asio::steady_timer> timer);
  // The processor time the lane's threads used since the previous call.
  std::chrono::nanoseconds used_since_last();
  void mark_thread(std::size_t slot);

  const std::size_t count_;
  const Clock::duration interval_;
  const Run run_;
  std::function<void()> done_;  // called and let go of by the thread that ends the last task
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  std::atomic<bool> open_{false};  // the lock has been mostly free: helpers may take tasks
  asio::any_io_executor pool_;  // set by drive() before the watcher starts
  std::vector<Slot> slots_;
  // The watcher's own: one of its ticks runs at a time.
  std::vector<Reading> readings_;
  Clock::time_point last_watch_;
  std::mutex mutex_;
  std::exception_ptr error_;  // guarded by mutex_
};

}  // namespace vantorel::graph::detail
