#include "vantorel/core/coroutine_warnings.hpp"

#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "../lifecycle_events.hpp"
#include "builtin_nodes.hpp"
#include "gated_calls.hpp"
#include "nodes.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/run_stop.hpp"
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

ToolGateContext gate_context(const NodeInput& input, std::size_t index, const ToolCall& call,
                             const std::string& key) {
  ToolGateContext context;
  context.resume_value = gated_call_answer(input, index, call, key);
  context.thread_id = input.ctx.thread_id;
  context.step = input.ctx.step;
  return context;
}

// Nothing new starts once the run is cancelled or past its deadline, nor once a sibling of the
// step failed: checked before each call of the batch, and again after its BeforeToolExecution
// hooks, which may have taken the time that was left.
void check_stopped(const NodeInput& input, const std::string& where) {
  const RunServices* services = input.ctx.services;
  if (services != nullptr && services->check_stop) services->check_stop(where);
  if (input.ctx.cancel_token && input.ctx.cancel_token->is_cancelled()) {
    throw CancelledException("vantorel: run cancelled — " + where);
  }
}

std::string before_call(const ToolCall& call) {
  return "before tool '" + call.name + "' (call '" + call.id + "') ran";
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
                                        ToolCallBody body, std::function<void()> check_stop) {
  const LifecycleHooks& hooks = services.hooks;
  if (hooks.watch(HookPhase::BeforeToolExecution)) {
    co_await hooks.run(HookPhase::BeforeToolExecution, event);
    check_stop();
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
      std::vector<ToolCall> dropped = unanswered_tool_calls(*messages);
      if (!dropped.empty()) refuse_dropped_calls(name_, input_channel_, dropped);
    }
    co_return NodeResult{};
  }

  // Calls that finished in an earlier attempt of this task (a retry after a later call failed,
  // or an earlier run of the task that failed) are not run again: their results are kept.
  std::map<std::string, json>* kept = input.ctx.kept_across_retries.get();
  std::vector<std::string> keys(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) keys[i] = gated_call_key(i, calls[i]);
  auto finished = [&](std::size_t i) { return kept != nullptr && kept->count(keys[i]) != 0; };

  // Every call of the batch is gated before any runs, so an interrupt has nothing to undo.
  std::vector<ToolDecision> decisions(calls.size());
  const RunServices* services = input.ctx.services;
  if (services != nullptr && services->tool_gate != nullptr && *services->tool_gate) {
    bool ask = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (finished(i)) continue;
      decisions[i] =
          co_await (*services->tool_gate)(calls[i], gate_context(input, i, calls[i], keys[i]));
      ask = ask || decisions[i].kind == ToolDecision::Kind::Interrupt;
    }
    if (ask) interrupt_for_calls(calls, decisions, keys);
  }

  json replies = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    if (finished(i)) {
      replies.push_back(kept->at(keys[i]));
      continue;
    }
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
    check_stopped(input, before_call(call));
    ToolExecutionContext context{with_run_stop(input.ctx.cancel_token)};
    std::shared_ptr<Tool> tool = found->second;
    json body_args = *args;
    // Bodies and awaitables are named before each co_await: GCC 12 destroys a lambda temporary
    // of a co_await expression twice, which its captures do not survive.
    ToolCallBody body = [tool, name = call.name, body_args, context]() {
      return execute_tool(tool, name, body_args, context);
    };
    if (services != nullptr && services->run_tool_call) {
      body = [services, name = call.name, thread = input.ctx.thread_id, body_args,
              token = context.cancel_token, inner = std::move(body)]() {
        return services->run_tool_call(name, thread, body_args, token, inner);
      };
    }
    std::string output;
    if (services != nullptr && (services->hooks.watch(HookPhase::BeforeToolExecution) ||
                                services->hooks.watch(HookPhase::AfterToolExecution))) {
      json event = tool_call_event(input.ctx.thread_id, input.ctx.node_name, call, body_args);
      auto hooked = run_hooked(*services, std::move(event), std::move(body),
                               [&input, &call] { check_stopped(input, before_call(call)); });
      output = co_await std::move(hooked);
    } else {
      auto direct = body();
      output = co_await std::move(direct);
    }
    replies.push_back(tool_message(call, std::move(output)));
    if (kept != nullptr) (*kept)[keys[i]] = replies.back();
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
