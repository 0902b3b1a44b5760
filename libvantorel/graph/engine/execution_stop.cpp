// How a run's stop reaches every wait inside it and names itself in the run's error.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "execution.hpp"
#include "vantorel/core/exception_text.hpp"
#include "vantorel/core/holds.hpp"
#include "vantorel/core/stop_request.hpp"

namespace vantorel::graph {

asio::awaitable<RunResult> Execution::watched(asio::awaitable<RunResult> work) {
  // Spawned onto an executor of its own: every resumption of the run, on whatever thread, makes
  // the run's stop current there for as long as it runs, and no other run's.
  asio::any_io_executor executor = run_executor(co_await asio::this_coro::executor, stop_);
  std::optional<RunResult> result;
  std::exception_ptr error;
  try {
    auto spawned = asio::co_spawn(executor, std::move(work), asio::use_awaitable);
    result.emplace(co_await std::move(spawned));
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return std::move(*result);
  // A wait the stop ended fails in its own terms (a model call cancelled, a tool's error
  // afterwards, a lock given up): the run reports why it stopped. Ctrl-C stays what it is.
  if (!stop_->stopped() || holds<RunStopRequested>(error) || holds<RunStopped>(error)) {
    std::rethrow_exception(error);
  }
  throw stop_->error("while it ran (what it ended: " + exception_text(error) + ")");
}

}  // namespace vantorel::graph
