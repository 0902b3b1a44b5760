#pragma once
// Where coroutines call blocking stores. A store call blocks: a SQLite
// store reads and syncs its file, a Python store waits for the GIL. On a coroutine's own thread
// (an asynchronous run's one runtime thread) that would stall every run sharing it, so each call
// runs on a pool of this object's and the coroutine resumes on its own executor with the
// result or exception. Inside a blocking call (run_to_completion) the call runs in place: that
// thread waits for it anyway. On the pool the caller's run stays current (run_stop.hpp), so the
// store's waits end with the run, and a call still queued behind another run's is given up at
// this run's stop (pool_call.hpp). The pool's thread starts at the first call that needs it, in each
// process (a fork child starts its own).
//
// Thread-safety: run() may be called from any number of coroutines at once. The object must
// outlive every call it has started; destroying it waits for the calls still running.

#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "vantorel/core/per_process.hpp"
#include "vantorel/core/pool_call.hpp"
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
    if (is_blocking_call(co_await asio::this_coro::executor)) co_return fn();
    // Named before the co_await: GCC 12 can destroy a co_await expression's temporaries twice.
    auto call = call_on_pool(pool_.get().get_executor(), std::move(fn));
    co_return co_await std::move(call);
  }

 private:
  // One thread: the stores serialise their own work (a connection's mutex, the GIL), so more
  // threads would only wait on one another.
  PerProcess<asio::thread_pool> pool_{[] { return std::make_unique<asio::thread_pool>(1); }};
};

}  // namespace vantorel
