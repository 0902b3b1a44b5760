// llm_call's model call when the engine has a runtime interposition controller installed.

#include "vantorel/core/coroutine_warnings.hpp"

#include <string>

#include "nodes.hpp"
#include "vantorel/core/run_stop.hpp"
#include "vantorel/graph/run_services.hpp"
#include "vantorel/graph/runtime_interposition.hpp"

namespace vantorel::graph::detail {

namespace {

// Names the call within its thread, so that a run resumed after a crash asks the journal about
// the very dispatch it made before: the same node at the same step of the same thread.
std::string call_key(const std::string& node, const NodeInput& input) {
  const std::string& scope = input.ctx.thread_id.empty() ? input.ctx.run_id : input.ctx.thread_id;
  if (scope.empty()) return {};
  return scope + '\n' + node + '\n' + std::to_string(input.ctx.step);
}

}  // namespace

bool interposed(const NodeInput& input) {
  return input.ctx.services != nullptr && input.ctx.services->interposition != nullptr;
}

asio::awaitable<ChatCompletion> call_model_interposed(const std::string& node,
                                                      const CompletionParams& params,
                                                      const NodeInput& input) {
  refuse_if_cancelled(input);
  check_budget(node, input);
  const RunServices& services = *input.ctx.services;
  // The run's own share keeps the controller alive for the call even if the engine's setting
  // changes meanwhile.
  const std::shared_ptr<RuntimeInterpositionController> controller = services.interposition;
  CompletionParams request = params;
  request.cancel_token = with_run_stop(input.ctx.cancel_token);
  InterposedCall call;
  call.node = node;
  call.owner_scope = input.ctx.owner_scope;
  call.run_id = input.ctx.run_id;
  call.call_key = call_key(node, input);
  call.cancel_token = request.cancel_token;
  std::function<asio::awaitable<void>(HookPhase, json)> run_hooks;
  std::function<bool(HookPhase)> watches;
  if (services.hooks.run) {
    run_hooks = services.hooks.run;
    watches = services.hooks.watches;
  }
  auto invoking = controller->invoke_async(std::move(request), token_forwarder(node, input),
                                           std::move(call), std::move(run_hooks), std::move(watches));
  ChatCompletion reply = co_await std::move(invoking);
  record_usage(reply, input);
  co_return reply;
}

}  // namespace vantorel::graph::detail
