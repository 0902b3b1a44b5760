#pragma once
// The records of one exchange with a language model. Plain values: copies are deep (apart from
// the shared cancel token of CompletionParams), moves leave the source empty, and nothing here is
// synchronised: share a record between threads only while no thread changes it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel {

namespace graph {
class CancelToken;
}

// A tool invocation the model asked for. `arguments` is the model's JSON text, unparsed.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  // Opaque state a service attached to the call (Gemini's thought signature) and wants back with
  // it on the next turn; empty for services that attach none.
  std::string signature;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string tool_name;
  // Reasoning text some models return beside the answer; providers that accept it back send it
  // with the message, others drop it.
  std::string reasoning_content;
  // Marks the end of a prompt prefix that a provider with prompt caching may cache.
  bool cache_breakpoint = false;
  // Set on messages the engine added for one turn only (not kept in the conversation state).
  bool ephemeral = false;
  std::vector<std::string> image_urls;
};

// A tool offered to the model; `parameters` is its JSON Schema.
struct ChatTool {
  std::string name;
  std::string description;
  json parameters;
};

// A sampling temperature that remembers whether it was chosen. It reads as 0.7 until a value is
// assigned; providers send only a chosen one, so otherwise the service's own default applies.
class Temperature {
 public:
  static constexpr float kDefault = 0.7f;

  constexpr Temperature() = default;
  constexpr Temperature(float value) : value_(value), chosen_(true) {}  // NOLINT: reads as a float

  constexpr operator float() const { return value_; }
  constexpr bool chosen() const { return chosen_; }

 private:
  float value_ = kDefault;
  bool chosen_ = false;
};

struct CompletionParams {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<ChatTool> tools;
  Temperature temperature;
  std::int32_t max_tokens = -1;  // -1: the provider's default
  // Cancels the request in flight (an HTTP transfer aborts). Copies share the token.
  std::shared_ptr<graph::CancelToken> cancel_token;
  // Provider-specific request fields, merged into the request body by providers that support it.
  json extra;
  std::int32_t timeout_seconds = -1;  // -1: the provider's default
};

struct ChatCompletion {
  struct Usage {
    std::int32_t prompt_tokens = 0;
    std::int32_t completion_tokens = 0;
    std::int32_t total_tokens = 0;
  };

  ChatMessage message;
  std::string stop_reason = "unknown";
  Usage usage;
};

}  // namespace vantorel
