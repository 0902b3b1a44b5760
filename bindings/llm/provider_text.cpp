/*
 * Finds the first text in a ChatCompletion that the JSON library refuses to write out, and turns
 * that finding into an exception that names the provider.
 */
#include "llm/provider_text.hpp"

#include <stdexcept>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::pybind {

bool is_utf8_text(const std::string& text) {
  // The JSON writer is the judge: what it refuses, no store can hold.
  try {
    (void)json(text).dump();
    // The dumped string is thrown away: only whether dump() throws decides the answer.
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::optional<std::string> non_utf8_field(const ChatCompletion& completion) {
  const ChatMessage& message = completion.message;
  // The order of this table sets which field is reported when several are bad: with both role and
  // content bad, the result is "message.role".
  const std::vector<std::pair<const char*, const std::string*>> texts = {
      {"message.role", &message.role},
      {"message.content", &message.content},
      {"message.reasoning_content", &message.reasoning_content},
      {"message.tool_call_id", &message.tool_call_id},
      {"message.tool_name", &message.tool_name},
      {"stop_reason", &completion.stop_reason}};
  for (const auto& [field, text] : texts) {
    if (!is_utf8_text(*text)) return std::string(field);
  }
  for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
    const ToolCall& call = message.tool_calls[i];
    // For the third call with bad arguments this prefix is "message.tool_calls[2]." and the result
    // is "message.tool_calls[2].arguments".
    const std::string at = "message.tool_calls[" + std::to_string(i) + "].";
    if (!is_utf8_text(call.id)) return at + "id";
    if (!is_utf8_text(call.name)) return at + "name";
    if (!is_utf8_text(call.arguments)) return at + "arguments";
    if (!is_utf8_text(call.signature)) return at + "signature";
  }
  // Image URLs come last, after every tool call.
  for (std::size_t i = 0; i < message.image_urls.size(); ++i) {
    if (!is_utf8_text(message.image_urls[i])) {
      return "message.image_urls[" + std::to_string(i) + "]";
    }
  }
  return std::nullopt;
}

void refuse_non_utf8(const std::string& provider, const std::string& field) {
  // The message reads, for example, "vantorel: provider 'p' returned message.content that is not
  // valid UTF-8 text; return str (decode bytes first)".
  throw std::invalid_argument("vantorel: provider '" + provider + "' returned " + field +
                              " that is not valid UTF-8 text; return str (decode bytes first)");
}

}  // namespace vantorel::pybind
