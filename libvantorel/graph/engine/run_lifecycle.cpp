// The lifecycle points of a whole run: its terminal result is published only when the hooks let
// it pass, and a failed or cancelled run tells the hooks before the error reaches the caller.

#include "vantorel/core/coroutine_warnings.hpp"

#include "execution.hpp"
#include "lifecycle_events.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/holds.hpp"
#include "vantorel/hooks/hook_definition.hpp"

namespace vantorel::graph {

asio::awaitable<void> Execution::run_hooks(HookPhase phase, json data) {
  if (services_.hooks.watch(phase)) co_await services_.hooks.run(phase, std::move(data));
}

asio::awaitable<RunResult> Execution::conclude(Progress progress) {
  if (!services_.hooks.run) co_return co_await drive(std::move(progress));

  std::exception_ptr error;
  bool cancelled = false;
  RunResult result;
  try {
    result = co_await drive(std::move(progress));
  } catch (const CancelledException&) {
    // The hooks hear why: a cancel or the deadline, not the text of the wait it ended.
    error = as_stop_error(*stop_, std::current_exception());
    cancelled = true;
  } catch (...) {
    error = as_stop_error(*stop_, std::current_exception());
    cancelled = holds<CancelledException>(error);
  }
  if (!error) {
    if (services_.hooks.watch(HookPhase::BeforeTerminalPublication)) {
      co_await run_hooks(HookPhase::BeforeTerminalPublication,
                         detail::terminal_result(config_.thread_id, result));
    }
    co_return result;
  }
  // The run's own error is what the caller must see: neither a hook that blocks here nor a
  // cancellation that also ends the hooks' wait may replace it.
  try {
    co_await run_hooks(cancelled ? HookPhase::RunCancelled : HookPhase::RunFailed,
                       detail::run_failure(config_.thread_id, error));
  } catch (...) {
  }
  std::rethrow_exception(error);
}

}  // namespace vantorel::graph
