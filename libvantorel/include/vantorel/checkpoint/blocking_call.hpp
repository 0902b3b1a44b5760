#pragma once
// Runs a blocking call (a database round trip) on an I/O pool and awaits it, so the awaiting
// coroutine's thread is never blocked. The result or exception is delivered on the awaiting
// coroutine's executor.

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace vantorel::graph {

template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.get_executor(),
      [fn = std::move(fn)]() mutable -> asio::awaitable<Result> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace vantorel::graph
