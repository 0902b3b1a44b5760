// The host's mandatory lifecycle hooks plug into runs here: the run loop, tool dispatch and model
// calls raise an event at each lifecycle point, and the installed HookRuntime decides whether
// the boundary may pass.

#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/graph/run_services.hpp"
#include "vantorel/hooks/hook_runtime.hpp"

namespace vantorel::graph::detail {

namespace {

// The context is named before the co_await: GCC 12 destroys temporaries of a co_await
// expression twice, which released the run's cancel token one time too many.
asio::awaitable<void> enforce(std::shared_ptr<HookRuntime> runtime, RuntimeEvent event,
                              std::shared_ptr<CancelToken> cancel_token) {
  ToolExecutionContext context{std::move(cancel_token)};
  auto enforcing = runtime->enforce(std::move(event), std::move(context));
  co_await std::move(enforcing);
}

}  // namespace

LifecycleHooks lifecycle_hooks(std::shared_ptr<HookRuntime> runtime, std::string owner_scope,
                               std::string run_id, std::shared_ptr<CancelToken> cancel_token) {
  if (!runtime) return {};
  LifecycleHooks hooks;
  hooks.watches = [runtime](HookPhase phase) { return runtime->watches(phase); };
  hooks.run = [runtime, owner_scope, run_id, cancel_token](HookPhase phase, json data) {
    RuntimeEvent event;
    event.phase = phase;
    event.type = std::string(to_string(phase));
    event.owner_scope = owner_scope;
    event.run_id = run_id;
    event.data = std::move(data);
    return enforce(runtime, std::move(event), cancel_token);
  };
  return hooks;
}

}  // namespace vantorel::graph::detail
