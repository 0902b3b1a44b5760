/*
 * Writes a chat message to record JSON and reads it back, and builds the history record that
 * carries one message of a feed. message_to_json and message_from_json are inverses: every
 * ChatMessage field keyed by name, tool calls as objects, signatures only when asked for. A
 * history record is validated (UTF-8 texts, a trust no higher than its role allows), written
 * through kFields and sealed; parse reads the same list and rebuilds through create.
 */
#include "vantorel/runtime_context/history_record.hpp"

#include "record_codec.hpp"

namespace vantorel {

namespace {

namespace codec = record_codec;

constexpr std::string_view kType = "vantorel.history-record/1";
constexpr std::string_view kWhat = "history record";

}  // namespace

// A tool call gets a "signature" member only with_signatures, so message_from_json must be called
// with the same flag: otherwise the call reader either misses the member or finish() refuses it.
json record_codec::message_to_json(const ChatMessage& message, bool with_signatures) {
  json calls = json::array();
  for (const ToolCall& call : message.tool_calls) {
    calls.push_back(json{{"arguments", call.arguments}, {"id", call.id}, {"name", call.name}});
    if (with_signatures) calls.back()["signature"] = call.signature;
  }
  json out = json::object();
  out["cache_breakpoint"] = message.cache_breakpoint;
  out["content"] = message.content;
  out["ephemeral"] = message.ephemeral;
  out["image_urls"] = message.image_urls;
  out["reasoning_content"] = message.reasoning_content;
  out["role"] = message.role;
  out["tool_call_id"] = message.tool_call_id;
  out["tool_calls"] = std::move(calls);
  out["tool_name"] = message.tool_name;
  return out;
}

ChatMessage record_codec::message_from_json(const json& value, std::string_view what,
                                             bool with_signatures) {
  // Message objects carry no "type", so the reader is untyped; the final finish() refuses members
  // it did not read.
  if (!value.is_object()) codec::reject(what, "member \"message\" must be an object");
  codec::BodyReader reader(value, std::string(what) + " message", false);
  ChatMessage message;
  message.cache_breakpoint = reader.boolean("cache_breakpoint");
  message.content = reader.text("content");
  message.ephemeral = reader.boolean("ephemeral");
  message.image_urls = reader.texts("image_urls");
  message.reasoning_content = reader.text("reasoning_content");
  message.role = reader.text("role");
  message.tool_call_id = reader.text("tool_call_id");
  const json& calls = reader.value("tool_calls");
  if (!calls.is_array()) codec::reject(what, "message member \"tool_calls\" must be an array");
  for (const json& item : calls) {
    if (!item.is_object()) codec::reject(what, "a tool call must be an object");
    codec::BodyReader call_reader(item, std::string(what) + " tool call", false);
    ToolCall call;
    call.arguments = call_reader.text("arguments");
    call.id = call_reader.text("id");
    call.name = call_reader.text("name");
    // Without signatures call.signature keeps its default, and a "signature" member in the input
    // then fails call_reader.finish().
    if (with_signatures) call.signature = call_reader.text("signature");
    call_reader.finish();
    message.tool_calls.push_back(std::move(call));
  }
  message.tool_name = reader.text("tool_name");
  reader.finish();
  return message;
}

namespace {

void validate(const RuntimeHistoryRecordData& data) {
  codec::check_utf8(data.feed_id, "feed_id", kWhat);
  codec::check_utf8(data.message_id, "message_id", kWhat);
  // to_string names an unlisted value "?", so a trust cast from a number outside the enumeration
  // is refused here.
  if (to_string(data.trust) == "?") codec::reject(kWhat, "trust is not a RuntimeTrustClass");
  const ChatMessage& m = data.message;
  for (const auto* field : {&m.role, &m.content, &m.tool_call_id, &m.tool_name, &m.reasoning_content}) {
    codec::check_utf8(*field, "a text of the message", kWhat);
  }
  for (const std::string& url : m.image_urls) codec::check_utf8(url, "an image URL of the message", kWhat);
  for (const ToolCall& call : m.tool_calls) {
    codec::check_utf8(call.id, "a tool call id", kWhat);
    codec::check_utf8(call.name, "a tool call name", kWhat);
    codec::check_utf8(call.arguments, "tool call arguments", kWhat);
  }
  // Compares underlying integer values, treating a larger value as more trust. Example: a "tool"
  // message may claim ToolOutput or any class with a smaller value, never one above it.
  const RuntimeTrustClass ceiling = trust_ceiling(m.role);
  if (static_cast<int>(data.trust) > static_cast<int>(ceiling)) {
    codec::reject(kWhat, "a \"" + m.role + "\" message cannot claim trust " +
                             std::string(to_string(data.trust)) + "; the most it may claim is " +
                             std::string(to_string(ceiling)));
  }
  if (data.source_media_type) codec::check_utf8(*data.source_media_type, "source_media_type", kWhat);
  // An absent predecessor passes; a present one must be non-empty.
  if (data.predecessor_id) codec::check_non_empty(*data.predecessor_id, "predecessor_id", kWhat);
}

// The message member is written without tool-call signatures; optional members are left out of the
// body when empty.
constexpr auto kFields = [](auto& data, auto&& member) {
  member("feed_id", data.feed_id);
  member("message", data.message);
  member("message_id", data.message_id);
  member("predecessor_id", data.predecessor_id);
  member("sequence", data.sequence);
  member("source_media_type", data.source_media_type);
  member("source_payload", data.source_payload);
  member("trust", data.trust);
};

}  // namespace

// Exact, case-sensitive match: "user", "", and "Assistant" all fall to UntrustedInput.
RuntimeTrustClass trust_ceiling(std::string_view role) noexcept {
  if (role == "assistant") return RuntimeTrustClass::ModelOutput;
  if (role == "tool") return RuntimeTrustClass::ToolOutput;
  if (role == "system" || role == "developer") return RuntimeTrustClass::HostPolicy;
  return RuntimeTrustClass::UntrustedInput;
}

RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData data) {
  validate(data);
  const json body = codec::body_of(kType, data, kFields);
  // Any std::exception raised while sealing is rethrown as a rejection that names source_payload,
  // with the original message appended.
  try {
    return RuntimeHistoryRecord(codec::seal(std::move(data), body));
  } catch (const std::exception& e) {
    codec::reject(kWhat, std::string("source_payload has no canonical JSON text: ") + e.what());
  }
}

// Rebuilds through create, so parse refuses what validate refuses, including a trust above the
// role's ceiling.
RuntimeHistoryRecord RuntimeHistoryRecord::parse(std::string_view text) {
  return codec::parse_record<RuntimeHistoryRecordData>(text, kType, kWhat, kFields, create);
}

}  // namespace vantorel
