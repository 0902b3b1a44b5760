#pragma once
// Where coroutines call blocking stores. A store call blocks: a SQLite
// store reads and syncs its file, a Python store waits for the GIL. On a coroutine's own thread
// (an asynchronous run's one runtime thread) that would stall every run sharing it, so each call
// runs on a pool of this object's and the coroutine resumes on its own executor with the
// result or exception. Inside a blocking call (run_to_completion) the call runs in place: that
// thread waits for it anyway. On the pool the caller's run stays current (run_stop.hpp), so the
// store's waits end with the run. The pool's thread starts at the first call that needs it, in each
// process (a fork child starts its own).
//
// Thread-safety: run() may be called from any number of coroutines at once. The object must
// outlive every call it has started; destroying it waits for the calls still running.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "vantorel/core/per_process.hpp"
#include "vantorel/core/run_stop.hpp"
#include "vantorel/core/run_to_completion.hpp"

namespace vantorel {

class StoreCalls {
 public:
  StoreCalls() = default;
  ~StoreCalls();
  StoreCalls(const StoreCalls&) = delete;
  StoreCalls& operator=(const StoreCalls&) = delete;

  // `fn` returns a value (its result need not be default-constructible).
  template <class F>
  auto run(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    if (is_blocking_call(co_await asio::this_coro::executor)) co_return fn();
    // co_spawn hands back a default-constructed value with an exception, hence the optional.
    std::optional<Result> result = co_await asio::co_spawn(
        run_executor(pool_.get().get_executor(), current_run_stop()),
        [fn = std::move(fn)]() mutable -> asio::awaitable<std::optional<Result>> { co_return fn(); },
        asio::use_awaitable);
    co_return std::move(*result);
  }

 private:
  // One thread: the stores serialise their own work (a connection's mutex, the GIL), so more
  // threads would only wait on one another.
  PerProcess<asio::thread_pool> pool_{[] { return std::make_unique<asio::thread_pool>(1); }};
};

}  // namespace vantorel
