#pragma once
// A blocking call handed to a pool thread and awaited, which its run's stop can end while it
// still waits in the pool's queue. A store's pool serialises its calls; a call queued behind
// another run's long one (a SQLite busy wait, a silent server) would otherwise keep its own
// run, already cancelled or past its deadline, waiting for the other's wait to end.
//
// The call runs with its run's stop current on the pool thread, so its own waits end at that
// stop. Once it has started it is awaited to its end: it reads the caller's arguments by
// reference. Not started when the run stops, it never starts, and the awaiting coroutine
// resumes at once with the stop's error. A call made after its run stopped is not abandoned:
// work that follows a stop (its last records) still runs.
//
// Thread-safety: any number of calls may be in flight at once from any threads.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/run_stop.hpp"

namespace vantorel {

namespace detail {

template <class Value>
struct PoolCall {
  std::mutex mutex;
  bool started = false;  // guarded by mutex
  bool settled = false;  // guarded by mutex: complete was taken
  std::function<void(std::exception_ptr, std::optional<Value>)> complete;  // guarded by mutex
  CancelToken::Registration registration;                                 // guarded by mutex

  // The completion is taken once: whoever settles first (the call or the stop) delivers.
  // For the stop: the completion, while the call still waits in the queue.
  std::function<void(std::exception_ptr, std::optional<Value>)> abandon() {
    std::lock_guard lock(mutex);
    if (settled || started) return {};
    settled = true;
    return std::move(complete);
  }
};

}  // namespace detail

// Runs `fn` on `pool` and awaits its result (or exception); see above.
template <class F>
auto call_on_pool(asio::any_io_executor pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  using Call = detail::PoolCall<Value>;
  std::shared_ptr<RunStop> stop = current_run_stop();
  auto call = std::make_shared<Call>();
  // Once the call is posted (or the stop abandons it), the awaiting coroutine may resume on
  // another thread and free the frame this initiation lives in: everything after that point
  // works on copies on this thread's stack, and posting the call comes last.
  auto initiate = [call, stop, pool = std::move(pool), fn = std::move(fn)](auto handler) mutable {
    const auto this_call = call;
    const auto this_stop = stop;
    auto work = run_executor(std::move(pool), stop);
    auto job = [call = this_call, fn = std::move(fn)]() mutable {
      {
        std::lock_guard lock(call->mutex);
        if (call->settled) return;  // its run stopped while it was queued
        call->started = true;
      }
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<Result>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      CancelToken::Registration registration;
      std::function<void(std::exception_ptr, std::optional<Value>)> complete;
      {
        std::lock_guard lock(call->mutex);
        call->settled = true;
        complete = std::move(call->complete);
        registration = std::move(call->registration);
      }
      if (complete) complete(error, std::move(value));
    };
    using Handler = decltype(handler);
    auto held = std::make_shared<Handler>(std::move(handler));
    auto resume_on = asio::prefer(asio::get_associated_executor(*held),
                                  asio::execution::outstanding_work.tracked);
    this_call->complete = [held, resume_on](std::exception_ptr error, std::optional<Value> value) {
      asio::post(resume_on, [held, error, value = std::move(value)]() mutable {
        (*held)(error, std::move(value));
      });
    };
    if (this_stop && !this_stop->stopped()) {
      std::weak_ptr<Call> weak = this_call;
      auto registration = this_stop->token()->on_cancel([weak, stop = this_stop] {
        const auto call = weak.lock();
        if (!call) return;
        if (auto complete = call->abandon()) {
          complete(std::make_exception_ptr(stop->error("while its store call waited behind another call")),
                   std::nullopt);
        }
      });
      std::lock_guard lock(this_call->mutex);
      if (!this_call->settled) this_call->registration = std::move(registration);
    }
    asio::post(std::move(work), std::move(job));
  };
  auto settled = asio::async_initiate<const asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (std::is_void_v<Result>) {
    co_await std::move(settled);
  } else {
    co_return std::move(*co_await std::move(settled));
  }
}

}  // namespace vantorel
