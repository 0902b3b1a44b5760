/*
 * Writes and reads a kept provider reply as a typed, content-addressed text, and computes the
 * digest an outcome receipt stores for a reply. The kept text holds the message with tool-call
 * signatures, the stop reason and token usage. The digest covers only the message without
 * signatures and the stop reason, so a reply can be checked against its outcome whatever its usage
 * counts.
 */
#include "vantorel/runtime_context/dispatch_reply.hpp"

#include "record_codec.hpp"

namespace vantorel {

namespace codec = record_codec;

namespace {

constexpr std::string_view kType = "vantorel.dispatch-reply/1";
constexpr std::string_view kWhat = "kept dispatch reply";

}  // namespace

std::string dispatch_reply_text(const ChatCompletion& reply) {
  json body = codec::new_body(kType);
  body["message"] = codec::message_to_json(reply.message, true);
  body["stop_reason"] = reply.stop_reason;
  body["usage"] = json{{"completion_tokens", reply.usage.completion_tokens},
                       {"prompt_tokens", reply.usage.prompt_tokens},
                       {"total_tokens", reply.usage.total_tokens}};
  // Same id rule as every record: the content address of the body's canonical JSON, which parse
  // recomputes below.
  const std::string id = codec::content_address(codec::write_body(body));
  return canonical_json(json{{"body", std::move(body)}, {"id", id}});
}

ChatCompletion parse_dispatch_reply(std::string_view text) {
  const codec::Opened opened = codec::open(text, kType, kWhat);
  // The id is checked before any field is read, so an altered text is refused before it is
  // decoded.
  codec::check_stated(opened.id, codec::content_address(codec::write_body(opened.body)), "id", kWhat);
  codec::BodyReader reader(opened.body, kWhat);
  ChatCompletion reply;
  reply.message = codec::message_from_json(reader.value("message"), kWhat, true);
  reply.stop_reason = reader.text("stop_reason");
  const json& usage = reader.value("usage");
  if (!usage.is_object()) codec::reject(kWhat, "member \"usage\" must be an object");
  // The usage object has no "type" member, so its reader starts untyped; its finish() refuses any
  // extra usage member.
  codec::BodyReader usage_reader(usage, kWhat, false);
  reply.usage.completion_tokens = usage_reader.i32("completion_tokens");
  reply.usage.prompt_tokens = usage_reader.i32("prompt_tokens");
  reply.usage.total_tokens = usage_reader.i32("total_tokens");
  usage_reader.finish();
  reader.finish();
  return reply;
}

std::string dispatch_response_digest(const ChatCompletion& reply) {
  // A bare object with no type or envelope: usage is left out, so two replies differing only in
  // token counts share one digest.
  json body = json::object();
  body["message"] = codec::message_to_json(reply.message);
  body["stop_reason"] = reply.stop_reason;
  return codec::content_address(canonical_json(body));
}

}  // namespace vantorel
