#include "vantorel/core/coroutine_warnings.hpp"

#include <set>
#include <stdexcept>

#include "../lifecycle_events.hpp"
#include "builtin_nodes.hpp"
#include "nodes.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/graph/messages.hpp"
#include "vantorel/graph/run_services.hpp"
#include "vantorel/hooks/hook_definition.hpp"
#include "vantorel/model/tool.hpp"

namespace vantorel::graph::detail {

namespace {

// The tool calls of the last message of `channel`; empty when it asks for none.
std::vector<ToolCall> pending_calls(const NodeInput& input, const std::string& channel) {
  const json* messages = input.state.find(channel);
  if (messages == nullptr || !messages->is_array() || messages->empty()) return {};
  std::optional<ChatMessage> last = message_from_json(messages->back());
  if (!last) return {};
  return std::move(last->tool_calls);
}

// The calls of the latest message that asked for tools which no tool message answers yet.
std::vector<ToolCall> unanswered_calls(const json& messages) {
  std::set<std::string> answered;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role != it->end() && *role == "tool") {
      auto id = it->find("tool_call_id");
      answered.insert(id != it->end() && id->is_string() ? id->get<std::string>() : "");
      continue;
    }
    auto asked = it->find("tool_calls");
    if (asked == it->end() || !asked->is_array() || asked->empty()) continue;
    std::optional<ChatMessage> message = message_from_json(*it);
    if (!message) continue;
    std::vector<ToolCall> open;
    for (ToolCall& call : message->tool_calls) {
      if (answered.count(call.id) == 0) open.push_back(std::move(call));
    }
    return open;
  }
  return {};
}

// Calls that were asked for but are no longer last (a message added while the run was paused
// before them) can neither run now, since a result must directly follow its call, nor be passed
// over, since the model would then be sent calls without answers.
[[noreturn]] void refuse_dropped_calls(const std::string& node, const std::string& channel,
                                       const std::vector<ToolCall>& calls) {
  std::string named;
  for (const ToolCall& call : calls) {
    named += (named.empty() ? "" : ", ") + call.name + " (id '" + call.id + "')";
  }
  throw std::runtime_error(
      "vantorel: node '" + node + "' cannot run the tool call" + (calls.size() > 1 ? "s " : " ") +
      named + ": messages were " +
      "added to '" + channel + "' after the assistant message that asked for them (an " +
      "update_state while the run was paused at the tool gate?), and a tool's result must " +
      "directly follow its call. No tool ran. Resume from the checkpoint the run paused at " +
      "(the paused RunResult's checkpoint_id; engine.get_state_history() lists it) with " +
      "engine.resume_from() and add messages after the resume, or rewrite '" + channel + "' with ChannelWrite.Mode.OVERWRITE so that the " +
      "assistant message is last or each call is followed by a tool message answering it");
}

ToolGateContext gate_context(const NodeInput& input) {
  ToolGateContext context;
  context.resume_value = input.ctx.resume_value;
  context.thread_id = input.ctx.thread_id;
  context.step = input.ctx.step;
  return context;
}

[[noreturn]] void interrupt_for(const ToolDecision& decision) {
  throw NodeInterrupt(decision.reason, decision.payload.value_or(json()));
}

void check_cancelled(const NodeInput& input) {
  if (input.ctx.cancel_token && input.ctx.cancel_token->is_cancelled()) {
    throw CancelledException("vantorel: run cancelled — before tool execution");
  }
}

// The arguments the tool runs with: the gate's rewrite, else the model's JSON text.
std::optional<json> call_arguments(const ToolCall& call, const ToolDecision& decision,
                                   std::string& error) {
  if (decision.args) return decision.args;
  if (call.arguments.empty()) return json::object();
  try {
    return parse_json(call.arguments);
  } catch (const std::exception& e) {
    error = "Error: the arguments of tool '" + call.name + "' are not valid JSON (" + e.what() +
            "); call it again with a JSON object";
    return std::nullopt;
  }
}

// Text that is not UTF-8 would be stored in the state but could never be read back as text.
void check_utf8(const std::string& tool, const std::string& output) {
  try {
    (void)json(output).dump();
  } catch (const json::exception&) {
    throw std::invalid_argument("vantorel: tool '" + tool +
                                "' returned text that is not valid UTF-8; return a str (decode "
                                "bytes first)");
  }
}

asio::awaitable<std::string> execute_tool(std::shared_ptr<Tool> tool, std::string name,
                                          json args, ToolExecutionContext context) {
  std::string output;
  if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(tool.get())) {
    auto call = contextual->execute_with_context(args, std::move(context));
    output = co_await std::move(call);
  } else {
    auto call = tool->execute_async(args);
    output = co_await std::move(call);
  }
  check_utf8(name, output);
  co_return output;
}

// Runs one admitted tool call between its BeforeToolExecution and AfterToolExecution hooks.
asio::awaitable<std::string> run_hooked(const RunServices& services, json event,
                                        ToolCallBody body) {
  const LifecycleHooks& hooks = services.hooks;
  if (hooks.watch(HookPhase::BeforeToolExecution)) {
    co_await hooks.run(HookPhase::BeforeToolExecution, event);
  }
  std::string output = co_await body();
  if (hooks.watch(HookPhase::AfterToolExecution)) {
    co_await hooks.run(HookPhase::AfterToolExecution, tool_result_event(std::move(event), output));
  }
  co_return output;
}

std::string unknown_tool(const std::string& name) {
  return "Error: there is no tool named '" + name + "'; use one of the tools offered";
}

json tool_message(const ToolCall& call, std::string content) {
  ChatMessage message;
  message.role = "tool";
  message.content = std::move(content);
  message.tool_call_id = call.id;
  message.tool_name = call.name;
  return message_to_json(message);
}

NodeResult messages_result(const std::string& channel, json messages) {
  NodeResult result;
  result.writes.push_back({channel, std::move(messages), ChannelWrite::Mode::REDUCE});
  return result;
}

}  // namespace

ToolDispatchNode::ToolDispatchNode(std::string name, const json& config,
                                   const NodeContext& context)
    : name_(std::move(name)),
      input_channel_(config_text(config, "input_channel", "messages")),
      output_channel_(config_text(config, "output_channel", "messages")) {
  std::optional<std::vector<std::string>> allowed;
  if (config.is_object() && config.contains("tools") && config["tools"].is_array()) {
    allowed = config["tools"].get<std::vector<std::string>>();
  }
  for (const auto& tool : context.tools) {
    if (!tool) continue;
    const std::string tool_name = tool->get_name();
    if (allowed && std::find(allowed->begin(), allowed->end(), tool_name) == allowed->end()) {
      continue;
    }
    tools_.emplace(tool_name, tool);
  }
}

asio::awaitable<NodeResult> ToolDispatchNode::run(NodeInput input) {
  const std::vector<ToolCall> calls = pending_calls(input, input_channel_);
  if (calls.empty()) {
    const json* messages = input.state.find(input_channel_);
    if (messages != nullptr && messages->is_array()) {
      std::vector<ToolCall> dropped = unanswered_calls(*messages);
      if (!dropped.empty()) refuse_dropped_calls(name_, input_channel_, dropped);
    }
    co_return NodeResult{};
  }

  // Every call of the batch is gated before any runs, so an interrupt has nothing to undo.
  std::vector<ToolDecision> decisions(calls.size());
  const RunServices* services = input.ctx.services;
  if (services != nullptr && services->tool_gate != nullptr && *services->tool_gate) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      decisions[i] = co_await (*services->tool_gate)(calls[i], gate_context(input));
    }
    for (const ToolDecision& decision : decisions) {
      if (decision.kind == ToolDecision::Kind::Interrupt) interrupt_for(decision);
    }
  }
  check_cancelled(input);

  json replies = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    if (decisions[i].kind == ToolDecision::Kind::Deny) {
      replies.push_back(tool_message(call, decisions[i].reason));
      continue;
    }
    auto found = tools_.find(call.name);
    if (found == tools_.end()) {
      replies.push_back(tool_message(call, unknown_tool(call.name)));
      continue;
    }
    std::string error;
    std::optional<json> args = call_arguments(call, decisions[i], error);
    if (!args) {
      replies.push_back(tool_message(call, error));
      continue;
    }
    ToolExecutionContext context{input.ctx.cancel_token};
    std::shared_ptr<Tool> tool = found->second;
    json body_args = *args;
    // Bodies and awaitables are named before each co_await: GCC 12 destroys a lambda temporary
    // of a co_await expression twice, which its captures do not survive.
    ToolCallBody body = [tool, name = call.name, body_args, context]() {
      return execute_tool(tool, name, body_args, context);
    };
    if (services != nullptr && services->run_tool_call) {
      body = [services, name = call.name, thread = input.ctx.thread_id, body_args,
              token = input.ctx.cancel_token, inner = std::move(body)]() {
        return services->run_tool_call(name, thread, body_args, token, inner);
      };
    }
    std::string output;
    if (services != nullptr && (services->hooks.watch(HookPhase::BeforeToolExecution) ||
                                services->hooks.watch(HookPhase::AfterToolExecution))) {
      json event = tool_call_event(input.ctx.thread_id, input.ctx.node_name, call, body_args);
      auto hooked = run_hooked(*services, std::move(event), std::move(body));
      output = co_await std::move(hooked);
    } else {
      auto direct = body();
      output = co_await std::move(direct);
    }
    replies.push_back(tool_message(call, std::move(output)));
  }
  co_return messages_result(output_channel_, std::move(replies));
}

SubgraphNode::SubgraphNode(std::string name, const json& config)
    : name_(std::move(name)), graph_(config_text(config, "graph", "")) {}

asio::awaitable<NodeResult> SubgraphNode::run(NodeInput input) {
  const RunServices* services = input.ctx.services;
  if (services == nullptr || !services->run_subgraph) {
    throw std::runtime_error("vantorel: node '" + name_ +
                             "' runs a subgraph, which only a GraphEngine run can do");
  }
  co_return co_await services->run_subgraph(graph_, input);
}

}  // namespace vantorel::graph::detail
