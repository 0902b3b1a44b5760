// Tool execution policies plug into tool calls here: the engine hands every call's body to the
// runner this returns, which lets the controller admit, queue, share or refuse the call.

#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/graph/run_services.hpp"
#include "vantorel/tools/tool_execution_controller.hpp"

namespace vantorel::graph::detail {

namespace {

asio::awaitable<std::string> run_controlled(std::shared_ptr<ToolExecutionController> controller,
                                            ToolInvocation call, ToolCallBody body) {
  co_return co_await controller->execute(std::move(call), std::move(body));
}

// Serves engines that have no controller of their own: every tool gets the default policy, so
// repeated calls to one tool name run one after another until the host widens that.
const std::shared_ptr<ToolExecutionController>& process_default_controller() {
  static const auto controller = std::make_shared<ToolExecutionController>();
  return controller;
}

}  // namespace

ToolCallRunner tool_call_runner(std::shared_ptr<ToolExecutionController> controller) {
  if (!controller) controller = process_default_controller();
  return [controller](std::string tool_name, std::string thread_id, json args,
                      std::shared_ptr<CancelToken> cancel_token, ToolCallBody body) {
    ToolInvocation call;
    call.tool_name = std::move(tool_name);
    call.thread_id = std::move(thread_id);
    call.args = std::move(args);
    call.cancel_token = std::move(cancel_token);
    return run_controlled(controller, std::move(call), std::move(body));
  };
}

}  // namespace vantorel::graph::detail
