#include "vantorel/core/coroutine_warnings.hpp"

#include "serial_lane.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

#include "cpu_use.hpp"

namespace vantorel::graph::detail {

SerialLane::SerialLane(std::size_t count, std::size_t helpers, Clock::duration interval, Run run,
                       std::function<void()> done)
    : count_(count),
      interval_(interval),
      run_(std::move(run)),
      done_(std::move(done)),
      helping_(std::make_unique<std::atomic<bool>[]>(helpers)),
      helpers_(helpers) {}

asio::awaitable<void> SerialLane::drive(asio::any_io_executor pool) {
  pool_ = pool;
  if (helpers_ > 0) {
    last_look_ = Clock::now();
    last_used_ = process_cpu_time();
    wait_ = interval_;
    auto timer = std::make_shared<asio::steady_timer>(pool, wait_);
    timer->async_wait([self = shared_from_this(), timer](std::error_code) { self->watch(timer); });
  }
  for (std::size_t i = next_++; i < count_; i = next_++) {
    // A coroutine on a multi-threaded executor may go on on another thread after it waited.
    driver_.store(this_thread_id());
    task_since_.store(Clock::now().time_since_epoch().count());
    std::exception_ptr error;
    try {
      auto task = run_(i);
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    finish_one(std::move(error));
  }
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

asio::awaitable<void> SerialLane::help(std::shared_ptr<SerialLane> self, std::size_t helper) {
  while (self->open_.load()) {
    const std::size_t i = self->next_++;
    if (i >= self->count_) break;
    std::exception_ptr error;
    try {
      auto task = self->run_(i);
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    self->finish_one(std::move(error));
  }
  self->helping_[helper].store(false);
}

void SerialLane::watch(std::shared_ptr<asio::steady_timer> timer) {
  if (next_.load() >= count_) return;  // every task taken: no helper could take one
  const Clock::time_point now = Clock::now();
  const auto passed = now - last_look_;
  last_look_ = now;
  const std::optional<std::chrono::nanoseconds> used_now = process_cpu_time();
  // Without a processor-time clock helpers always take part, so that tasks waiting for one
  // another all start.
  const auto used = used_now && last_used_ ? *used_now - *last_used_ : std::chrono::nanoseconds(0);
  last_used_ = used_now;
  // Open when the process used under an eighth of the time that passed and the driver sleeps in
  // a task it began over half a look ago; closed above half. Threads that pass the lock between
  // them sleep too, waiting for it, and may leave the processor as idle, but each for a short
  // while: a driver that waits on the lock does so in tasks that end quickly. A driver that is
  // ready to run was only kept off the processor by other work on the machine.
  // One such look can be fooled: a driver blocked for a moment on a lock held by a thread the
  // machine has descheduled looks the same. Two looks in a row over one task of the driver's can
  // hardly be.
  const Clock::rep since = task_since_.load();
  const auto in_task = now - Clock::time_point(Clock::duration(since));
  if (used * 8 < passed) {
    if (in_task * 2 > interval_ && !is_running(driver_.load())) {
      if (asleep_in_ == since) open_.store(true);
      asleep_in_ = since;
    } else {
      asleep_in_.reset();
    }
  } else {
    asleep_in_.reset();
    if (used * 2 > passed) open_.store(false);
  }
  if (open_.load()) {
    for (std::size_t helper = 0; helper < helpers_; ++helper) {
      if (helping_[helper].exchange(true)) continue;
      // Posted: spawned from here it would start at once on this thread, and the watcher would
      // wait for the task it takes.
      asio::post(timer->get_executor(), [self = shared_from_this(), helper] {
        auto helping = help(self, helper);
        asio::co_spawn(self->pool_, std::move(helping), asio::detached);
      });
    }
  }
  // A lane that stays closed is looked at less and less often: each look wakes a worker, which
  // on a busy machine takes a processor from the threads doing the work.
  wait_ = open_.load() ? interval_ : std::min(wait_ * 2, interval_ * kLongestWait);
  timer->expires_after(wait_);
  timer->async_wait([self = shared_from_this(), timer](std::error_code) { self->watch(timer); });
}

}  // namespace vantorel::graph::detail
