#pragma once
// Classes of the built-in nodes. Each node keeps a copy of the compile-time NodeContext (its
// provider and tools are shared) and reads run-time services through RunContext::services.

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/graph/conversation_cache.hpp"
#include "vantorel/graph/node.hpp"
#include "vantorel/graph/types.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel {
class Tool;
}

namespace vantorel::graph::detail {

// Calls the context's provider with the conversation and appends the reply.
class LlmCallNode final : public GraphNode {
 public:
  LlmCallNode(std::string name, const json& config, NodeContext context);
  asio::awaitable<NodeResult> run(NodeInput input) override;
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  NodeContext context_;
  std::string model_;
  std::string system_prompt_;
  std::optional<float> temperature_;
  std::optional<std::int32_t> max_tokens_;
  std::vector<ChatTool> tools_;
  std::string input_channel_;
  std::string output_channel_;
};

// Runs the tool calls of the last message, after the engine's tool gate has seen all of them.
class ToolDispatchNode final : public GraphNode {
 public:
  ToolDispatchNode(std::string name, const json& config, const NodeContext& context);
  asio::awaitable<NodeResult> run(NodeInput input) override;
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  std::map<std::string, std::shared_ptr<Tool>> tools_;  // by tool name
  std::string input_channel_;
  std::string output_channel_;
};

// Asks the model which of the configured intents the conversation expresses.
class IntentClassifierNode final : public GraphNode {
 public:
  IntentClassifierNode(std::string name, const json& config, NodeContext context);
  asio::awaitable<NodeResult> run(NodeInput input) override;
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  NodeContext context_;
  std::vector<std::pair<std::string, std::string>> intents_;  // name, description
  std::string default_intent_;
  std::string model_;
  std::string system_prompt_;
  std::string input_channel_;
  std::string output_channel_;
};

// Runs a subgraph of the enclosing definition on this graph's state.
class SubgraphNode final : public GraphNode {
 public:
  SubgraphNode(std::string name, const json& config);
  asio::awaitable<NodeResult> run(NodeInput input) override;
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  std::string graph_;
};

// Refuses a conversation the model call could not send whole: `value` (the channel's, null when
// absent) that is not a list, an item of it that is not a chat message, or no message at all in
// `loan` (the lead system prompt included). Throws std::invalid_argument naming the item.
void check_conversation(const std::string& node, const std::string& channel, const json* value,
                        const ConversationLoan& loan);

// Model calls shared by llm_call and intent_classifier: usage accounting, the token budget,
// streaming tokens to the run's sink and cancellation.
asio::awaitable<ChatCompletion> call_model(const std::string& node, Provider& provider,
                                           CompletionParams params, const NodeInput& input);
// The same with the caller's parameters, which stay the caller's after the call.
asio::awaitable<ChatCompletion> call_model_in_place(const std::string& node, Provider& provider,
                                                    CompletionParams& params,
                                                    const NodeInput& input);

// The steps every model call shares, direct or interposed.
void refuse_if_cancelled(const NodeInput& input);
void check_budget(const std::string& node, const NodeInput& input);
std::function<void(const std::string&)> token_forwarder(const std::string& node, const NodeInput& input);
void record_usage(const ChatCompletion& reply, const NodeInput& input);

// True when the run routes llm_call model calls through an interposition controller.
bool interposed(const NodeInput& input);
// The model call through the run's interposition controller: the controller assembles the turn
// from its active epoch, journals the dispatch and runs the provider hooks. `params` is the
// caller's and stays unchanged.
asio::awaitable<ChatCompletion> call_model_interposed(const std::string& node,
                                                      const CompletionParams& params,
                                                      const NodeInput& input);

}  // namespace vantorel::graph::detail
