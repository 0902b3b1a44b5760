#pragma once
// Bridges from blocking code into the engine's coroutines.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vantorel {

// The io_context of a blocking call. Only the calling thread runs it, and that thread waits for
// the call anyway, so work that blocks may run on it in place of a hand-off to another thread.
class BlockingCallContext : public asio::io_context {
 public:
  BlockingCallContext();
};

// Whether `executor` belongs to a blocking call's io_context.
bool is_blocking_call(const asio::any_io_executor& executor);

// Runs `work` on a private io_context on the calling thread until it ends; returns its result or
// rethrows its exception. Operations it starts on other executors still complete there.
//
// The completion is delivered on the io_context itself, so the whole run stays on the calling
// thread: a future's completion would be handed to asio's system thread and the caller woken
// from there, a thread switch per run.
template <typename T>
T run_to_completion(asio::awaitable<T> work) {
  BlockingCallContext io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(work), [&result, &error](std::exception_ptr failure, T value) {
    if (failure) {
      error = std::move(failure);
    } else {
      result.emplace(std::move(value));
    }
  });
  io.run();
  if (error) std::rethrow_exception(error);
  if (!result) throw std::logic_error("vantorel: a blocking call's io_context stopped before its work ended");
  return std::move(*result);
}

}  // namespace vantorel
