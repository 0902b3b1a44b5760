#pragma once
// The JSON form of chat messages in a graph's "messages" channel:
//   {"role": "assistant", "content": "...", "tool_calls": [{"id", "name", "arguments"}],
//    "tool_call_id": "...", "tool_name": "...", "reasoning_content": "...", "image_urls": [...]}
// Empty members are left out when writing. Reading also accepts tool calls in the
// chat-completions wire form ({"id", "function": {"name", "arguments"}}), arguments given as a
// JSON value instead of text, and content given as null.

#include <optional>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel::graph {

json message_to_json(const ChatMessage& message);

// Empty when `value` is not a message object (an object with a text "role").
std::optional<ChatMessage> message_from_json(const json& value);

// The message objects of `messages`, in order; other items are skipped.
std::vector<ChatMessage> messages_from_json(const json& messages);

// The calls of the latest message of `messages` that asked for tools which no "tool" message
// after it answers yet; empty when there are none.
std::vector<ToolCall> unanswered_tool_calls(const json& messages);

// Whether the last message of `messages` asks for tools.
bool asks_for_tools(const json& messages);

}  // namespace vantorel::graph
