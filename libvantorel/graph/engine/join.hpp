#pragma once
// Waiting for work that runs on other threads: a coroutine waits for a number of arrivals, which
// may come from any thread and before it has begun to wait, and resumes on its own executor.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vantorel::graph::detail {

// Shared by the waiter and whatever arrives.
class Arrivals {
 public:
  explicit Arrivals(std::size_t count) : remaining_(count + 1) {}  // + the waiter's own share
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // `error`: what the arriving work let out, if anything; the first one is kept.
  void arrive(std::exception_ptr error = nullptr) {
    if (error) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
    }
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::function<void()> complete;
    complete.swap(complete_);  // it holds the waiter's executor open: let go of it here
    complete();
  }

  std::exception_ptr first_error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // Returns once every arrival has come; the caller keeps this object alive until then. Called
  // once.
  asio::awaitable<void> wait() {
    if (remaining_.load(std::memory_order_acquire) == 1) co_return;  // all in
    // With this compiler, asio's use_awaitable initiation destroys a copy of its initiation
    // object (and temporaries of the co_await expression) twice, which a capture that owns
    // anything does not survive. So the initiation holds a raw pointer; it and the awaitable
    // are named locals.
    Arrivals* raw = this;
    auto initiation = [raw](auto handler) {
      using Handler = decltype(handler);
      auto executor = asio::get_associated_executor(handler);
      auto held = std::make_shared<Handler>(std::move(handler));
      // Keeps the waiter's context running (a run's private io_context would otherwise return
      // from run() while it waits), until the handler has been posted back to it.
      auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
      raw->complete_ = [held, work] {
        // Never inline: the last arrival may be on a pool thread, or deep in a task's frame.
        asio::post(work->get_executor(), [held, work] { std::move(*held)(); });
      };
      raw->arrive();  // the waiter's share: from here on the last arrival completes the wait
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation,
                                                                           asio::use_awaitable);
    co_await std::move(op);
  }

 private:
  std::atomic<std::size_t> remaining_;
  std::function<void()> complete_;  // set by the waiter before it gives up its share
  std::mutex mutex_;
  std::exception_ptr error_;  // guarded by mutex_
};

// Runs make(i) for i in [0, count) concurrently on `executor` and returns when all have ended;
// rethrows the first exception one let out, once all have ended.
template <class Make>
asio::awaitable<void> run_all_on(asio::any_io_executor executor, std::size_t count, Make& make) {
  auto arrivals = std::make_shared<Arrivals>(count);
  for (std::size_t i = 0; i < count; ++i) {
    asio::co_spawn(executor, make(i), [arrivals](std::exception_ptr error) {
      arrivals->arrive(std::move(error));
    });
  }
  auto all = arrivals->wait();
  co_await std::move(all);
  if (auto error = arrivals->first_error()) std::rethrow_exception(error);
}

}  // namespace vantorel::graph::detail
