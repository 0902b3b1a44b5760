#pragma once
// Runs several coroutines at once on another executor and resumes the awaiting coroutine, on its
// own executor, when the last of them has finished.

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
#include <memory>
#include <utility>

namespace vantorel::graph::detail {

template <class Handler, class Executor>
struct JoinState {
  JoinState(Handler h, Executor ex, std::size_t count)
      : handler(std::move(h)), work(asio::make_work_guard(ex)), remaining(count) {}

  void arrive() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Complete on the awaiting coroutine's executor, never inline on a pool thread.
    auto executor = work.get_executor();
    asio::post(executor, [h = std::move(handler), w = std::move(work)]() mutable {
      std::move(h)();
    });
  }

  Handler handler;
  asio::executor_work_guard<Executor> work;  // keeps the awaiting side's context running
  std::atomic<std::size_t> remaining;
};

// `make(i)` for i in [0, count) must return an asio::awaitable<void> that does not throw (a
// thrown exception is dropped); the coroutines run concurrently, coroutine i on
// `executor_for(i)`.
template <class ExecutorFor, class Make>
asio::awaitable<void> run_all_on_each(ExecutorFor& executor_for, std::size_t count, Make& make) {
  if (count == 0) co_return;
  // With this compiler, asio's use_awaitable initiation destroys a copy of its initiation object
  // (and temporaries of the co_await expression) twice, which a capture that owns anything does
  // not survive. So the initiation holds raw pointers only, to the caller's `executor_for` and
  // `make`, which outlive the wait; it and the awaitable are named locals.
  ExecutorFor* raw_executor_for = &executor_for;
  Make* raw_make = &make;
  auto initiation = [raw_executor_for, count, raw_make](auto handler) {
    auto handler_executor = asio::get_associated_executor(handler);
    using State = JoinState<decltype(handler), decltype(handler_executor)>;
    auto state = std::make_shared<State>(std::move(handler), handler_executor, count);
    for (std::size_t i = 0; i < count; ++i) {
      asio::co_spawn((*raw_executor_for)(i), (*raw_make)(i),
                     [state](std::exception_ptr) { state->arrive(); });
    }
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation,
                                                                         asio::use_awaitable);
  co_await std::move(op);
}

// run_all_on_each with every coroutine on `executor`.
template <class Make>
asio::awaitable<void> run_all_on(asio::any_io_executor executor, std::size_t count, Make& make) {
  auto same = [&executor](std::size_t) { return executor; };
  auto all = run_all_on_each(same, count, make);
  co_await std::move(all);
}

}  // namespace vantorel::graph::detail
