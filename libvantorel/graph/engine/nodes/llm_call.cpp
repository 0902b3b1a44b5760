/*
 * Holds the steps every model call shares, plus the llm_call node. check_budget and
 * refuse_if_cancelled refuse a call before it starts. token_forwarder turns streamed chunks into
 * LLM_TOKEN events, and record_usage adds usage and signals the budget token once the budget is
 * reached. call_model_in_place runs these steps around provider.invoke, awaiting the
 * BeforeProviderRequest and AfterProviderResponse hooks when they are watched. LlmCallNode borrows
 * the parsed conversation and calls the model directly or through interposition. It then hands the
 * messages back to the loan on success and failure alike, and writes the reply in REDUCE mode.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include <stdexcept>

#include "../lifecycle_events.hpp"
#include "builtin_nodes.hpp"
#include "nodes.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/run_stop.hpp"
#include "vantorel/graph/messages.hpp"
#include "vantorel/graph/run_services.hpp"
#include "vantorel/hooks/hook_definition.hpp"
#include "vantorel/model/provider.hpp"
#include "vantorel/model/tool.hpp"

namespace vantorel::graph::detail {

// Refuses a call once the run has spent its model-token budget, and signals the budget token.
void check_budget(const std::string& node, const NodeInput& input) {
  const std::uint64_t budget = input.ctx.model_token_budget;
  const RunServices* services = input.ctx.services;
  // A budget of 0, a run without services, or services without a token counter all skip the check.
  if (budget == 0 || services == nullptr || !services->tokens_used) return;
  const std::int64_t used = services->tokens_used();
  // A negative count counts as under budget. For example, with a budget of 1000, a count of 999
  // passes and a count of 1000 is refused.
  if (used < 0 || static_cast<std::uint64_t>(used) < budget) return;
  // The budget token is signalled before the throw, so the rest of the run can observe that the
  // budget is spent.
  if (input.ctx.budget_cancel_token) input.ctx.budget_cancel_token->cancel();
  throw std::runtime_error("vantorel: node '" + node +
                           "' cannot call the model: the run's model token budget of " +
                           std::to_string(budget) + " tokens is spent (" + std::to_string(used) +
                           " used); raise RunConfig.model_token_budget or set it to 0");
}

void refuse_if_cancelled(const NodeInput& input) {
  if (input.ctx.cancel_token && input.ctx.cancel_token->is_cancelled()) {
    throw CancelledException("vantorel: run cancelled — before model call");
  }
}

ChunkCallback token_forwarder(const std::string& node, const NodeInput& input) {
  // Without a sink, or with an empty one, the provider receives an empty callback.
  if (input.stream_cb == nullptr || !*input.stream_cb) return {};
  // The sink is copied into the callback, so the callback does not refer to the node input.
  return [sink = *input.stream_cb, node](const std::string& chunk) {
    sink(GraphEvent{GraphEvent::Type::LLM_TOKEN, node, json{{"token", chunk}}});
  };
}

void record_usage(const ChatCompletion& reply, const NodeInput& input) {
  const RunServices* services = input.ctx.services;
  if (services != nullptr && services->add_usage) services->add_usage(reply.usage);
  const std::uint64_t budget = input.ctx.model_token_budget;
  if (budget > 0 && services != nullptr && services->tokens_used &&
      static_cast<std::uint64_t>(std::max<std::int64_t>(services->tokens_used(), 0)) >= budget &&
      input.ctx.budget_cancel_token) {
    input.ctx.budget_cancel_token->cancel();
  }
}

namespace {

[[noreturn]] void missing_provider(const std::string& node) {
  throw std::runtime_error("vantorel: node '" + node +
                           "' calls a model but the NodeContext has no provider; pass "
                           "NodeContext(provider=...) to GraphEngine.compile()");
}

std::vector<ChatTool> select_tools(const std::string& node, const json& config,
                                   const NodeContext& context) {
  std::vector<ChatTool> tools;
  // A missing "tools" key selects every context tool and false selects none. Any other value is
  // iterated as a list of names, each read as a string.
  const json selection = config.is_object() && config.contains("tools") ? config["tools"] : json(true);
  if (selection.is_boolean()) {
    if (!selection.get<bool>()) return tools;
    for (const auto& tool : context.tools) {
      // Null tool pointers in the context are skipped.
      if (tool) tools.push_back(tool->get_definition());
    }
    return tools;
  }
  for (const json& wanted : selection) {
    const std::string name = wanted.get<std::string>();
    bool found = false;
    for (const auto& tool : context.tools) {
      if (tool && tool->get_name() == name) {
        tools.push_back(tool->get_definition());
        found = true;
        break;
      }
    }
    // A listed name that matches no context tool makes construction fail.
    if (!found) {
      throw std::invalid_argument("vantorel: node '" + node + "' lists tool '" + name +
                                  "', which the NodeContext does not provide");
    }
  }
  return tools;
}

NodeResult reply_result(const std::string& channel, ChatMessage message) {
  // A reply with no role is stored as an assistant message.
  if (message.role.empty()) message.role = "assistant";
  NodeResult result;
  // REDUCE hands the reply to the channel's reducer instead of replacing the conversation.
  result.writes.push_back({channel, message_to_json(message), ChannelWrite::Mode::REDUCE});
  return result;
}

}  // namespace

asio::awaitable<ChatCompletion> call_model(const std::string& node, Provider& provider,
                                           CompletionParams params, const NodeInput& input) {
  // call_model owns its parameters and lends them to call_model_in_place for the call.
  co_return co_await call_model_in_place(node, provider, params, input);
}

asio::awaitable<ChatCompletion> call_model_in_place(const std::string& node, Provider& provider,
                                                    CompletionParams& params,
                                                    const NodeInput& input) {
  refuse_if_cancelled(input);
  check_budget(node, input);
  // The token is set after both refusal checks, so a refused call never alters params.
  params.cancel_token = with_run_stop(input.ctx.cancel_token);
  const RunServices* services = input.ctx.services;
  // Hooks run only for watched phases. A hook that throws stops the call before the provider is
  // invoked.
  if (services != nullptr && services->hooks.watch(HookPhase::BeforeProviderRequest)) {
    co_await services->hooks.run(HookPhase::BeforeProviderRequest,
                                 provider_request_event(node, params));
  }
  ChatCompletion reply = co_await provider.invoke(params, token_forwarder(node, input));
  // Usage is recorded before the after-response hook, so it is counted even if that hook throws.
  record_usage(reply, input);
  if (services != nullptr && services->hooks.watch(HookPhase::AfterProviderResponse)) {
    co_await services->hooks.run(HookPhase::AfterProviderResponse,
                                 provider_response_event(node, reply));
  }
  co_return reply;
}

LlmCallNode::LlmCallNode(std::string name, const json& config, NodeContext context)
    : name_(std::move(name)),
      context_(std::move(context)),
      model_(config_text(config, "model", context_.model)),
      system_prompt_(config_text(config, "system_prompt", context_.instructions)),
      // Without a provider the node can never call a model, so its tool names are not checked:
      // validate() builds nodes with an empty context and has no tools to check them against.
      tools_(context_.provider ? select_tools(name_, config, context_) : std::vector<ChatTool>{}),
      input_channel_(config_text(config, "input_channel", "messages")),
      output_channel_(config_text(config, "output_channel", "messages")) {
  // temperature is taken only from a number and max_tokens only from an integer. Other values
  // leave them unset, and params keep their own values.
  if (config.is_object()) {
    if (auto it = config.find("temperature"); it != config.end() && it->is_number()) {
      temperature_ = it->get<float>();
    }
    if (auto it = config.find("max_tokens"); it != config.end() && it->is_number_integer()) {
      max_tokens_ = it->get<std::int32_t>();
    }
  }
}

asio::awaitable<NodeResult> LlmCallNode::run(NodeInput input) {
  // An interposed run needs no provider, because the interposition controller makes the call.
  if (!context_.provider && !interposed(input)) missing_provider(name_);
  // The conversation is borrowed from the state's parsed copy and handed back after the call,
  // so a turn parses only the messages added since the previous one.
  ConversationLoan conversation = input.state.lend_messages(input_channel_, system_prompt_);
  // The conversation is checked before any parameters are built, so a bad channel never reaches a
  // model.
  check_conversation(name_, input_channel_, input.state.find(input_channel_), conversation);
  CompletionParams params;
  params.model = model_;
  params.messages = std::move(conversation.messages());
  params.tools = tools_;
  if (temperature_) params.temperature = *temperature_;
  if (max_tokens_) params.max_tokens = *max_tokens_;
  // The failure is held rather than left to propagate, so the messages go back to the loan on both
  // paths before it is rethrown. Otherwise the loan would keep the moved-from conversation.
  std::exception_ptr failure;
  ChatCompletion reply;
  try {
    if (interposed(input)) {
      reply = co_await call_model_interposed(name_, params, input);
    } else {
      reply = co_await call_model_in_place(name_, *context_.provider, params, input);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  conversation.messages() = std::move(params.messages);
  if (failure) std::rethrow_exception(failure);
  co_return reply_result(output_channel_, std::move(reply.message));
}

}  // namespace vantorel::graph::detail
