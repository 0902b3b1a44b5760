#include "llm/reused_messages.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vantorel::pybind {

namespace {

bool same_call(const ToolCall& a, const ToolCall& b) {
  // Binding every member turns a member added to the record into a compile error here until it
  // is compared too: a reused message must equal the caller's in every field.
  const auto& [id, name, arguments, signature] = a;
  return id == b.id && name == b.name && arguments == b.arguments && signature == b.signature;
}

}  // namespace

bool same_message(const ChatMessage& a, const ChatMessage& b) {
  const auto& [role, content, tool_calls, tool_call_id, tool_name, reasoning_content,
               cache_breakpoint, ephemeral, image_urls] = a;
  return content == b.content && role == b.role && tool_call_id == b.tool_call_id &&
         tool_name == b.tool_name && reasoning_content == b.reasoning_content &&
         cache_breakpoint == b.cache_breakpoint && ephemeral == b.ephemeral &&
         image_urls == b.image_urls &&
         std::equal(tool_calls.begin(), tool_calls.end(), b.tool_calls.begin(),
                    b.tool_calls.end(), same_call);
}

std::vector<ChatMessage> ReusedMessages::copy_of(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out = std::move(kept_);
  kept_ = {};
  const std::size_t common = std::min(out.size(), messages.size());
  const auto differs = std::mismatch(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(common),
                                     messages.begin(), same_message);
  out.erase(differs.first, out.end());
  out.reserve(messages.size());
  out.insert(out.end(), differs.second, messages.end());
  return out;
}

}  // namespace vantorel::pybind
