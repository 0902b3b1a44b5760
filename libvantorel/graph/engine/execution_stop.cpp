// How a run's stop reaches every wait inside it and names itself in the run's error.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "execution.hpp"
#include "vantorel/core/exception_text.hpp"
#include "vantorel/core/stop_request.hpp"

namespace vantorel::graph {

namespace {

// A run's end as a value. An error crossing co_spawn as an exception is kept by the spawned
// frame too, which may then drop it last, on a thread without the GIL; moved as a value, it is
// dropped where the caller handles it (a Python exception inside needs the GIL to go).
struct Settled {
  std::optional<RunResult> result;
  std::exception_ptr error;
};

asio::awaitable<Settled> settle(asio::awaitable<RunResult> work) {
  Settled settled;
  try {
    settled.result.emplace(co_await std::move(work));
  } catch (...) {
    settled.error = std::current_exception();
  }
  co_return std::move(settled);
}

}  // namespace

std::exception_ptr as_stop_error(const RunStop& stop, std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const RunStopRequested&) {
    return std::current_exception();  // Ctrl-C stays what it is
  } catch (const RunStopped&) {
    return std::current_exception();
  } catch (...) {
    // A wait the stop ended fails in its own terms (a model call cancelled, a tool's error
    // afterwards, a lock given up): the run reports why it stopped, the failure nested in it.
    if (!stop.stopped()) return std::current_exception();
    try {
      std::throw_with_nested(stop.error("while it ran (what it ended: " +
                                        exception_text(std::current_exception()) + ")"));
    } catch (...) {
      return std::current_exception();
    }
  }
}

asio::awaitable<RunResult> watch_run(std::shared_ptr<RunStop> stop, asio::awaitable<RunResult> work) {
  // Spawned onto an executor of its own: every resumption of the run, on whatever thread, makes
  // the run's stop current there for as long as it runs, and no other run's.
  asio::any_io_executor executor = run_executor(co_await asio::this_coro::executor, stop);
  auto spawned = asio::co_spawn(executor, settle(std::move(work)), asio::use_awaitable);
  Settled settled = co_await std::move(spawned);
  if (!settled.error) co_return std::move(*settled.result);
  std::rethrow_exception(as_stop_error(*stop, std::exchange(settled.error, nullptr)));
}

}  // namespace vantorel::graph
