/*
 * Checks, before any model call, that a channel's value can be sent as a chat conversation. When
 * it cannot, it throws std::invalid_argument with a message that quotes the offending value,
 * shortened.
 */
#include <stdexcept>
#include <string>

#include "nodes.hpp"
#include "vantorel/graph/messages.hpp"

namespace vantorel::graph::detail {

namespace {

// An item as the error shows it: its JSON text, cut short.
std::string shown(const json& item) {
  // Longer text is cut and marked. For example, a 300-character dump becomes 120 characters plus
  // "...".
  constexpr std::size_t kShown = 120;
  std::string text;
  try {
    text = dump_json(item);
  } catch (const std::exception&) {
    text = std::string("a ") + item.type_name();
  }
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

const char* const kMessageShape =
    "a chat message is an object with a string \"role\", such as {\"role\": \"user\", "
    "\"content\": \"...\"}";

}  // namespace

void check_conversation(const std::string& node, const std::string& channel, const json* value,
                        const ConversationLoan& loan) {
  const std::string reads = "vantorel: node '" + node + "' reads the channel '" + channel +
                            "' as a list of chat messages";
  // An absent or null channel passes this check; only a value that is present and not an array is
  // refused here.
  if (value != nullptr && !value->is_null() && !value->is_array()) {
    throw std::invalid_argument(reads + ", but it holds " + std::string(value->type_name()) +
                                " " + shown(*value) + "; " + kMessageShape +
                                ", in a list; no model call was made");
  }
  // Items are scanned only when the loan reports skipped ones, and the first item
  // message_from_json rejects is reported by its index.
  if (loan.skipped() > 0 && value != nullptr) {
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (message_from_json((*value)[i])) continue;
      throw std::invalid_argument(reads + ", but its item " + std::to_string(i) + " is not one: " +
                                  shown((*value)[i]) + "; " + kMessageShape +
                                  "; no model call was made");
    }
  }
  // This is checked last, so a wrong shape is reported before an empty conversation is.
  if (loan.messages().empty()) {
    throw std::invalid_argument(reads + ", but it holds none and the node has no system_prompt: "
                                "there is nothing to send; put the conversation in '" + channel +
                                "' (RunConfig.input) or give the node a system_prompt");
  }
}

}  // namespace vantorel::graph::detail
