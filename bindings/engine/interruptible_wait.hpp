#pragma once
// Blocking engine calls that the Python caller can stop: the calling thread drives the call's
// coroutine itself with the GIL released, and on the main thread it looks for signals between
// turns, so Ctrl-C is not held back until a slow provider call or tool ends. A stream callback
// that raises KeyboardInterrupt or SystemExit stops the call the same way. The engine's own
// waits inside a turn (a database lock, a silent database server) look for signals too, through
// the check installed for the call (vantorel/core/wait_interrupt.hpp), and end with the run the
// calling thread works for, if any (vantorel/core/run_stop.hpp).

#include <pybind11/pybind11.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/engine_gil.hpp"
#include "llm/provider_threads.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/run_stop.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel::pybind {

namespace py = ::pybind11;

// The Python exception that stops one blocking call, and the token that the call observes.
class CallStop {
 public:
  explicit CallStop(std::shared_ptr<CancelToken> token) : token_(std::move(token)) {}
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  // Needs the GIL. Keeps `error` when it is the first, then cancels the call.
  void stop(py::error_already_set error);
  bool stopped() const noexcept { return stopped_.load(); }
  // Needs the GIL. Raises the kept exception, if any.
  void raise_if_stopped();

 private:
  std::shared_ptr<CancelToken> token_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::optional<py::error_already_set> error_;  // guarded by mutex_
};

// Whether `error` asks the program to stop (KeyboardInterrupt or SystemExit) rather than
// reporting a failure.
bool asks_to_stop(const py::error_already_set& error);

namespace detail {

// Needs the GIL. Whether the calling thread is the interpreter's main thread, the only one on
// which Python runs signal handlers.
bool on_main_thread();

// The check the engine's waits consult during one call: on the main thread it runs the
// interpreter's signal handlers every few milliseconds, and the exception a handler raises stops
// the call. Elsewhere the call ends only when `stop` was stopped otherwise.
class SignalCheck final : public WaitInterruptCheck {
 public:
  // Needs the GIL.
  explicit SignalCheck(CallStop& stop);
  bool interrupted() noexcept override;

 private:
  CallStop& stop_;
  const bool main_thread_;
  std::chrono::steady_clock::time_point next_check_{};
};

// Needs the GIL released. Runs `io` until it has no work left, running the interpreter's signal
// handlers every few milliseconds meanwhile; the exception a handler raises stops the call.
void run_watching_signals(asio::io_context& io, CallStop& stop);

}  // namespace detail

// Needs the GIL and returns with it. Runs `work` to its end on a private io_context on this
// thread, with the GIL released meanwhile (other executors' operations complete where they
// run). When `stop` was stopped, raises its exception whatever `work` ended with; otherwise
// returns the result or rethrows the error of `work`.
template <typename T>
T wait_interruptibly(asio::awaitable<T> work, CallStop& stop) {
  const bool watch = detail::on_main_thread();
  // A provider calling this waits for the call, which may need a provider thread itself.
  lend_provider_thread_to_run();
  // A blocking call's context: blocking stores run their operations on this thread in place.
  BlockingCallContext io;
  detail::SignalCheck check(stop);
  std::exception_ptr error;
  std::optional<T> result;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr failure, T value) {
    error = std::move(failure);
    if (!error) result.emplace(std::move(value));
  });
  {
    ReleasedGil released;
    const WaitInterruptScope interruptible(check);
    if (watch) {
      detail::run_watching_signals(io, stop);
    } else {
      io.run();
    }
  }
  stop.raise_if_stopped();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Needs the GIL and returns with it. Calls `fn` (an engine call that may wait: on a database, a
// lock, a server) on this thread with the GIL released. Its waits end at Ctrl-C, whose
// exception is then raised in place of what the call returned or threw.
template <typename F>
std::invoke_result_t<F&> call_interruptibly(F fn) {
  using Result = std::invoke_result_t<F&>;
  CallStop stop(nullptr);
  detail::SignalCheck check(stop);
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  {
    ReleasedGil released;
    const WaitInterruptScope interruptible(check);
    try {
      if constexpr (std::is_void_v<Result>) {
        fn();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  stop.raise_if_stopped();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// Needs the GIL and returns with it. wait_interruptibly for a call that observes a token of its
// own: `start(token)` makes the call, and Ctrl-C (on the main thread) cancels the token, as do
// the cancel and the deadline of the run this thread works for (a tool's or a provider's call).
template <typename Start>
auto wait_cancellably(Start start) {
  auto token = std::make_shared<CancelToken>();
  if (const auto& run = current_run_stop()) run->token()->add_child(token);
  CallStop stop(token);
  return wait_interruptibly(start(token), stop);
}

}  // namespace vantorel::pybind
