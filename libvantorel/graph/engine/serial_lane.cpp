#include "coroutine_warnings.hpp"

#include "serial_lane.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <system_error>

#include "thread_cpu_time.hpp"

namespace vantorel::graph::detail {

SerialLane::SerialLane(std::size_t count, std::size_t helpers, Clock::duration interval, Run run,
                       std::function<void()> done)
    : count_(count),
      interval_(interval),
      run_(std::move(run)),
      done_(std::move(done)),
      slots_(helpers + 1),
      readings_(helpers + 1) {}

asio::awaitable<void> SerialLane::drive(asio::any_io_executor pool) {
  pool_ = pool;
  slots_[0].active.store(true);
  mark_thread(0);
  // Without a processor-time clock every reading is zero and helpers always take part.
  if (slots_.size() > 1) {
    last_watch_ = Clock::now();
    used_since_last();  // the starting point of the first reading
    auto timer = std::make_shared<asio::steady_timer>(pool, interval_);
    timer->async_wait([self = shared_from_this(), timer](std::error_code) { self->watch(timer); });
  }
  for (std::size_t i = next_++; i < count_; i = next_++) {
    // A coroutine on a multi-threaded executor may go on on another thread after it waited.
    mark_thread(0);
    std::exception_ptr error;
    try {
      auto task = run_(i);
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    finish_one(std::move(error));
  }
  slots_[0].clock.store(kNoClock);
  slots_[0].thread.store(kNoThread);
  slots_[0].active.store(false);
}

std::exception_ptr SerialLane::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void SerialLane::finish_one(std::exception_ptr error) {
  if (error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
  }
  if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
    std::function<void()> done;
    done.swap(done_);
    done();
  }
}

asio::awaitable<void> SerialLane::help(std::shared_ptr<SerialLane> self, std::size_t slot) {
  while (self->open_.load()) {
    const std::size_t i = self->next_++;
    if (i >= self->count_) break;
    self->mark_thread(slot);
    std::exception_ptr error;
    try {
      auto task = self->run_(i);
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    self->finish_one(std::move(error));
  }
  self->slots_[slot].clock.store(kNoClock);
  self->slots_[slot].thread.store(kNoThread);
  self->slots_[slot].active.store(false);
}

void SerialLane::watch(std::shared_ptr<asio::steady_timer> timer) {
  if (next_.load() >= count_) return;  // every task taken: no helper could take one
  const Clock::time_point now = Clock::now();
  const auto passed = now - last_watch_;
  last_watch_ = now;
  const auto used = used_since_last();
  // Open below a quarter of the time that passed, closed above half: threads that pass the lock
  // between them sleep too, waiting for it, but together still keep about one processor busy. A
  // driver that is ready to run was only kept off the processor by other work on the machine.
  if (used * 4 < passed) {
    const pid_t driver = slots_[0].thread.load();
    if (driver == kNoThread || is_asleep(driver)) open_.store(true);
  } else if (used * 2 > passed) {
    open_.store(false);
  }
  if (open_.load()) {
    for (std::size_t slot = 1; slot < slots_.size(); ++slot) {
      if (slots_[slot].active.exchange(true)) continue;
      // Posted: spawned from here it would start at once on this thread, and the watcher would
      // wait for the task it takes.
      asio::post(timer->get_executor(), [self = shared_from_this(), slot] {
        auto helper = help(self, slot);
        asio::co_spawn(self->pool_, std::move(helper), asio::detached);
      });
    }
  }
  timer->expires_after(interval_);
  timer->async_wait([self = shared_from_this(), timer](std::error_code) { self->watch(timer); });
}

std::chrono::nanoseconds SerialLane::used_since_last() {
  std::chrono::nanoseconds used{0};
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    Reading& last = readings_[slot];
    const clockid_t clock = slots_[slot].active.load() ? slots_[slot].clock.load() : kNoClock;
    const std::optional<std::chrono::nanoseconds> now =
        clock == kNoClock ? std::nullopt : cpu_time_of(clock);
    if (!now) {
      last = {};
      continue;
    }
    // A slot that moved to another thread counts from its next reading.
    if (last.clock == clock) used += *now - last.used;
    last = {clock, *now};
  }
  return used;
}

void SerialLane::mark_thread(std::size_t slot) {
  const std::optional<ThreadProbe> probe = this_thread_probe();
  slots_[slot].clock.store(probe ? probe->clock : kNoClock);
  slots_[slot].thread.store(probe ? probe->id : kNoThread);
}

}  // namespace vantorel::graph::detail
