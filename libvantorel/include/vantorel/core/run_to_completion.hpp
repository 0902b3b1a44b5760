#pragma once
// Bridges from blocking code into the engine's coroutines.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <utility>

namespace vantorel {

// Runs `work` on a private io_context on the calling thread until it ends; returns its result or
// rethrows its exception. Operations it starts on other executors still complete there.
template <typename T>
T run_to_completion(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace vantorel
