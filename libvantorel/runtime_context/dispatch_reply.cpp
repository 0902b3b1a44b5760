#include "vantorel/runtime_context/dispatch_reply.hpp"

#include "record_codec.hpp"

namespace vantorel {

namespace codec = record_codec;

namespace {

constexpr std::string_view kType = "vantorel.dispatch-reply/1";
constexpr std::string_view kWhat = "kept dispatch reply";

// Every member, the tool calls' signatures included: a reply served again must be the one the
// provider gave, and some services want the signatures back on the next turn.
json full_message(const ChatMessage& message) {
  json out = codec::message_to_json(message);
  json& calls = out["tool_calls"];
  for (std::size_t i = 0; i < message.tool_calls.size(); ++i) calls[i]["signature"] = message.tool_calls[i].signature;
  return out;
}

ChatMessage read_message(const json& value) {
  if (!value.is_object()) codec::reject(kWhat, "member \"message\" must be an object");
  codec::BodyReader reader(value, kWhat, false);
  ChatMessage message;
  message.cache_breakpoint = reader.boolean("cache_breakpoint");
  message.content = reader.text("content");
  message.ephemeral = reader.boolean("ephemeral");
  message.image_urls = reader.texts("image_urls");
  message.reasoning_content = reader.text("reasoning_content");
  message.role = reader.text("role");
  message.tool_call_id = reader.text("tool_call_id");
  const json& calls = reader.value("tool_calls");
  if (!calls.is_array()) codec::reject(kWhat, "message member \"tool_calls\" must be an array");
  for (const json& item : calls) {
    if (!item.is_object()) codec::reject(kWhat, "a tool call must be an object");
    codec::BodyReader call_reader(item, kWhat, false);
    ToolCall call;
    call.arguments = call_reader.text("arguments");
    call.id = call_reader.text("id");
    call.name = call_reader.text("name");
    call.signature = call_reader.text("signature");
    call_reader.finish();
    message.tool_calls.push_back(std::move(call));
  }
  message.tool_name = reader.text("tool_name");
  reader.finish();
  return message;
}

}  // namespace

std::string dispatch_reply_text(const ChatCompletion& reply) {
  json body = codec::new_body(kType);
  body["message"] = full_message(reply.message);
  body["stop_reason"] = reply.stop_reason;
  body["usage"] = json{{"completion_tokens", reply.usage.completion_tokens},
                       {"prompt_tokens", reply.usage.prompt_tokens},
                       {"total_tokens", reply.usage.total_tokens}};
  const std::string id = codec::content_address(codec::write_body(body));
  return canonical_json(json{{"body", std::move(body)}, {"id", id}});
}

ChatCompletion parse_dispatch_reply(std::string_view text) {
  const codec::Opened opened = codec::open(text, kType, kWhat);
  codec::check_stated(opened.id, codec::content_address(codec::write_body(opened.body)), "id", kWhat);
  codec::BodyReader reader(opened.body, kWhat);
  ChatCompletion reply;
  reply.message = read_message(reader.value("message"));
  reply.stop_reason = reader.text("stop_reason");
  const json& usage = reader.value("usage");
  if (!usage.is_object()) codec::reject(kWhat, "member \"usage\" must be an object");
  codec::BodyReader usage_reader(usage, kWhat, false);
  reply.usage.completion_tokens = usage_reader.i32("completion_tokens");
  reply.usage.prompt_tokens = usage_reader.i32("prompt_tokens");
  reply.usage.total_tokens = usage_reader.i32("total_tokens");
  usage_reader.finish();
  reader.finish();
  return reply;
}

std::string dispatch_response_digest(const ChatCompletion& reply) {
  json body = json::object();
  body["message"] = codec::message_to_json(reply.message);
  body["stop_reason"] = reply.stop_reason;
  return codec::content_address(canonical_json(body));
}

}  // namespace vantorel
