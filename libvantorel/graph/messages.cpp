/*
 * Converts chat messages between ChatMessage and JSON, and inspects message lists for tool calls.
 * message_to_json writes optional fields only when they are set. message_from_json reads them back
 * leniently, dropping members of the wrong type, and accepts tool calls either flat or with name
 * and arguments nested under "function". The list helpers build on it, and GraphState's message
 * accessors use a channel's ConversationCache when it has one, otherwise parsing the JSON on each
 * call.
 */
#include "vantorel/graph/messages.hpp"

#include "vantorel/graph/state.hpp"

#include <set>
#include <string_view>

namespace vantorel::graph {

namespace {

// A member as text: a string as it is, null or absent as empty, anything else as JSON.
std::string text_in(const json* member) {
  if (member == nullptr || member->is_null()) return {};
  // A non-string, such as an arguments object, is kept as its JSON text rather than dropped.
  return member->is_string() ? member->get<std::string>() : dump_json(*member);
}

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return text_in(it == object.end() ? nullptr : &*it);
}

}  // namespace

// Empty strings, false flags and empty lists are left out, and message_from_json restores each of
// them from its defaults.
json message_to_json(const ChatMessage& message) {
  json out = json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  if (!message.tool_calls.empty()) {
    json calls = json::array();
    for (const ToolCall& call : message.tool_calls) {
      json entry = {{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
      if (!call.signature.empty()) entry["signature"] = call.signature;
      calls.push_back(std::move(entry));
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!message.tool_call_id.empty()) out["tool_call_id"] = message.tool_call_id;
  if (!message.tool_name.empty()) out["tool_name"] = message.tool_name;
  if (!message.reasoning_content.empty()) out["reasoning_content"] = message.reasoning_content;
  if (message.cache_breakpoint) out["cache_breakpoint"] = true;
  if (message.ephemeral) out["ephemeral"] = true;
  if (!message.image_urls.empty()) out["image_urls"] = message.image_urls;
  return out;
}

std::optional<ChatMessage> message_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  // One pass over the members: looking each field up would search the object ten times over,
  // and a conversation is parsed message by message.
  enum Field { kRole, kContent, kToolCalls, kToolCallId, kToolName, kName, kReasoning, kCache,
               kEphemeral, kImageUrls, kFields };
  static constexpr std::string_view kKeys[kFields] = {
      "role", "content", "tool_calls", "tool_call_id", "tool_name", "name", "reasoning_content",
      "cache_breakpoint", "ephemeral", "image_urls"};
  const json* fields[kFields] = {};
  for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
    for (int field = 0; field < kFields; ++field) {
      if (key == kKeys[field]) {
        // If a key appears more than once, only its first occurrence is kept.
        if (fields[field] == nullptr) fields[field] = &member;
        break;
      }
    }
  }
  const json* role = fields[kRole];
  // Role is the one required member, so an object without a string role yields no message.
  if (role == nullptr || !role->is_string()) return std::nullopt;
  ChatMessage message;
  message.role = role->get<std::string>();
  message.content = text_in(fields[kContent]);
  if (const json* calls = fields[kToolCalls]; calls != nullptr && calls->is_array()) {
    for (const json& call : *calls) {
      if (!call.is_object()) continue;
      // When a call has a "function" object, name and arguments come from it; id and signature are
      // still read from the call itself.
      const json& fn = call.contains("function") && call["function"].is_object()
                           ? call["function"]
                           : call;
      ToolCall tool_call;
      tool_call.id = text_of(call, "id");
      tool_call.name = text_of(fn, "name");
      tool_call.arguments = text_of(fn, "arguments");
      tool_call.signature = text_of(call, "signature");
      message.tool_calls.push_back(std::move(tool_call));
    }
  }
  message.tool_call_id = text_in(fields[kToolCallId]);
  message.tool_name = text_in(fields[kToolName]);
  // A tool message that names its tool under "name" is accepted too; a non-empty "tool_name" wins
  // when both are present.
  if (message.tool_name.empty()) message.tool_name = text_in(fields[kName]);
  message.reasoning_content = text_in(fields[kReasoning]);
  auto flag = [](const json* member) {
    // Only a JSON true sets a flag; the string "true" or the number 1 leave it false.
    return member != nullptr && member->is_boolean() && member->get<bool>();
  };
  message.cache_breakpoint = flag(fields[kCache]);
  message.ephemeral = flag(fields[kEphemeral]);
  if (const json* urls = fields[kImageUrls]; urls != nullptr && urls->is_array()) {
    for (const json& url : *urls) {
      if (url.is_string()) message.image_urls.push_back(url.get<std::string>());
    }
  }
  return message;
}

std::vector<ChatMessage> messages_from_json(const json& messages) {
  std::vector<ChatMessage> out;
  if (!messages.is_array()) return out;
  for (const json& item : messages) {
    // Items that do not parse as messages are dropped silently, so the result can be shorter than
    // the input.
    if (auto message = message_from_json(item)) out.push_back(std::move(*message));
  }
  return out;
}

// Walks back from the newest message, collecting the tool_call_id of every tool reply, until it
// reaches the most recent message with tool calls, then returns that message's calls not yet
// answered. Example: [assistant calling a and b, tool reply to a] returns only b. A reply without
// a string id counts as answering id "", and replies older than that message are never examined.
std::vector<ToolCall> unanswered_tool_calls(const json& messages) {
  if (!messages.is_array()) return {};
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
    // Only this one message, whose calls are returned, is parsed in full.
    std::optional<ChatMessage> message = message_from_json(*it);
    // A message whose role is missing or not a string is passed over, and the search continues
    // with earlier messages.
    if (!message) continue;
    std::vector<ToolCall> open;
    for (ToolCall& call : message->tool_calls) {
      if (answered.count(call.id) == 0) open.push_back(std::move(call));
    }
    return open;
  }
  return {};
}

// Looks only at the last message: true when it carries a non-empty tool_calls array, whether or
// not later replies exist elsewhere.
bool asks_for_tools(const json& messages) {
  if (!messages.is_array() || messages.empty()) return false;
  const json& last = messages.back();
  if (!last.is_object()) return false;
  auto calls = last.find("tool_calls");
  return calls != last.end() && calls->is_array() && !calls->empty();
}

std::vector<ChatMessage> GraphState::get_messages() const {
  auto it = channels().find("messages");
  if (it == channels().end()) return {};
  const Channel& slot = it->second;
  // Only an array value gets a conversation cache, so the fallback parses a non-array value, which
  // gives no messages.
  return slot.conversation ? slot.conversation->messages(*slot.value)
                           : messages_from_json(*slot.value);
}

ConversationLoan GraphState::lend_messages(const std::string& channel,
                                           const std::string& lead) const {
  static const json kNone = json::array();
  auto it = channels().find(channel);
  // A missing channel lends from an empty array, and a channel without a cache lends from its raw
  // value, each through a ConversationCache made for this call alone.
  if (it == channels().end() || !it->second.conversation) {
    return std::make_shared<ConversationCache>(nullptr)->lend(
        it == channels().end() ? kNone : *it->second.value, lead);
  }
  return it->second.conversation->lend(*it->second.value, lead);
}

}  // namespace vantorel::graph
