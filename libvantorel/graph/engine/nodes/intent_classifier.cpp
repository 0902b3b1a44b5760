/*
 * Implements the intent_classifier node, which asks the model to pick one of the configured
 * intents and writes the chosen name to an output channel. The constructor reads the intents and
 * channel settings from the config and refuses an empty intent list. run builds a system prompt
 * that lists the intents, copies the conversation after it, and calls the model through
 * call_model. Through call_model the request shares the cancellation, budget and usage steps of
 * other model calls. match_intent then maps the model's free-text reply to one configured name, or
 * to the default intent.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "builtin_nodes.hpp"
#include "nodes.hpp"
#include "vantorel/graph/messages.hpp"
#include "vantorel/model/provider.hpp"

namespace vantorel::graph::detail {

namespace {

std::string lower(std::string text) {
  // Each char is cast through unsigned char, because std::tolower on a negative char value is
  // undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  // Strips whitespace, quotes, backticks and periods from both ends. For example, "\"Billing.\"\n"
  // becomes "Billing", and a reply of only such characters becomes empty.
  const auto first = text.find_first_not_of(" \t\r\n\"'`.");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\"'`.");
  return text.substr(first, last - first + 1);
}

CompletionParams classification_params(
    const std::string& model, const std::string& instructions,
    const std::vector<std::pair<std::string, std::string>>& intents, const NodeInput& input,
    const std::string& channel) {
  // Without configured instructions, a generic classification request is used.
  std::string prompt = instructions.empty()
                           ? "Classify the intent of the conversation below."
                           : instructions;
  prompt += "\nIntents:\n";
  // Each intent becomes a line such as "- billing: questions about invoices".
  for (const auto& [name, description] : intents) prompt += "- " + name + ": " + description + "\n";
  prompt += "Answer with the name of exactly one intent and nothing else.";

  CompletionParams params;
  params.model = model;
  // A temperature of 0 asks the model for its most likely answer.
  params.temperature = 0.0f;
  ChatMessage system;
  system.role = "system";
  system.content = std::move(prompt);
  params.messages.push_back(std::move(system));
  // With the channel absent, only the system prompt is sent. The conversation's own system
  // messages are dropped, so the classifier prompt is the only system message.
  if (const json* messages = input.state.find(channel)) {
    for (ChatMessage& message : messages_from_json(*messages)) {
      if (message.role != "system") params.messages.push_back(std::move(message));
    }
  }
  return params;
}

// The intent the answer names: an exact name first, then the first name the answer mentions.
std::string match_intent(const std::string& node, const std::string& answer,
                         const std::vector<std::pair<std::string, std::string>>& intents,
                         const std::string& fallback) {
  const std::string cleaned = lower(trim(answer));
  for (const auto& [name, description] : intents) {
    // An exact case-insensitive match wins before any substring search.
    if (lower(name) == cleaned) return name;
  }
  std::size_t best = std::string::npos;
  std::string chosen;
  for (const auto& [name, description] : intents) {
    // find returns npos for a name the reply does not contain, and npos is never below the
    // starting best, so only mentioned names compete. The earliest position wins. For example,
    // "refund, not billing" picks refund at position 0.
    const std::size_t at = cleaned.find(lower(name));
    if (at < best) {
      best = at;
      chosen = name;
    }
  }
  if (!chosen.empty()) return chosen;
  // With no name found, the configured default_intent is used. Without one, the node fails with an
  // error that quotes up to 200 characters of the reply.
  if (!fallback.empty()) return fallback;
  throw std::runtime_error("vantorel: node '" + node + "' could not match the model's answer '" +
                           answer.substr(0, 200) +
                           "' to any intent; add \"default_intent\" to its config");
}

NodeResult route_result(const std::string& channel, const std::string& intent) {
  NodeResult result;
  // OVERWRITE leaves only the latest intent in the route channel.
  result.writes.push_back({channel, intent, ChannelWrite::Mode::OVERWRITE});
  return result;
}

}  // namespace

IntentClassifierNode::IntentClassifierNode(std::string name, const json& config,
                                           NodeContext context)
    : name_(std::move(name)),
      context_(std::move(context)),
      default_intent_(config_text(config, "default_intent", "")),
      model_(config_text(config, "model", context_.model)),
      system_prompt_(config_text(config, "system_prompt", "")),
      input_channel_(config_text(config, "input_channel", "messages")),
      output_channel_(config_text(config, "output_channel", "route")) {
  // A description that is not a string is stored as its JSON text.
  if (config.is_object() && config.contains("intents") && config["intents"].is_object()) {
    for (const auto& [intent, description] : config["intents"].items()) {
      intents_.emplace_back(intent, description.is_string() ? description.get<std::string>()
                                                            : dump_json(description));
    }
  }
  // The intents are checked here, at construction; the provider is checked only when the node
  // runs.
  if (intents_.empty()) {
    throw std::invalid_argument("vantorel: node '" + name_ +
                                "' (intent_classifier) needs a non-empty \"intents\" object");
  }
}

asio::awaitable<NodeResult> IntentClassifierNode::run(NodeInput input) {
  if (!context_.provider) {
    throw std::runtime_error("vantorel: node '" + name_ +
                             "' calls a model but the NodeContext has no provider; pass "
                             "NodeContext(provider=...) to GraphEngine.compile()");
  }
  CompletionParams params =
      classification_params(model_, system_prompt_, intents_, input, input_channel_);
  ChatCompletion reply = co_await call_model(name_, *context_.provider, std::move(params), input);
  co_return route_result(output_channel_,
                         match_intent(name_, reply.message.content, intents_, default_intent_));
}

}  // namespace vantorel::graph::detail
