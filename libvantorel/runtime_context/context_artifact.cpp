#include "vantorel/runtime_context/context_artifact.hpp"

#include "record_codec.hpp"

namespace vantorel {

namespace {

namespace codec = record_codec;

constexpr std::string_view kType = "vantorel.context-artifact/1";
constexpr std::string_view kWhat = "context artifact";

void validate(const ContextArtifactData& data) {
  codec::check_depth(data.content, "content", kWhat);
  codec::check_non_empty(data.producer_id, "producer_id", kWhat);
  if (to_string(data.kind) == "?") codec::reject(kWhat, "kind is not a ContextArtifactKind");
  if (to_string(data.placement) == "?") codec::reject(kWhat, "placement is not a ContextPlacement");
  codec::check_utf8(data.source_digest, "source_digest", kWhat);
  codec::check_utf8(data.source_feed_id, "source_feed_id", kWhat);
  codec::check_utf8(data.media_type, "media_type", kWhat);
  if (data.covers_through_sequence < data.covers_from_sequence) {
    codec::reject(kWhat, "covers_through_sequence (" + std::to_string(data.covers_through_sequence) +
                             ") must not be below covers_from_sequence (" +
                             std::to_string(data.covers_from_sequence) + ")");
  }
}

std::string content_digest_of(const json& content) {
  try {
    return codec::content_address(canonical_json(content));
  } catch (const std::exception& e) {
    codec::reject(kWhat, std::string("content has no canonical JSON text: ") + e.what());
  }
}

}  // namespace

ContextArtifact ContextArtifact::create(ContextArtifactData data) {
  validate(data);
  std::string digest = content_digest_of(data.content);
  json body = codec::new_body(kType);
  body["content"] = data.content;
  body["content_digest"] = digest;
  body["covers_from_sequence"] = data.covers_from_sequence;
  body["covers_through_sequence"] = data.covers_through_sequence;
  body["kind"] = std::string(to_string(data.kind));
  body["media_type"] = data.media_type;
  body["placement"] = std::string(to_string(data.placement));
  body["priority"] = data.priority;
  body["producer_id"] = data.producer_id;
  body["required"] = data.required;
  body["source_digest"] = data.source_digest;
  body["source_feed_id"] = data.source_feed_id;
  return ContextArtifact(codec::seal(std::move(data), body, std::move(digest)));
}

ContextArtifact ContextArtifact::parse(std::string_view text) {
  const codec::Opened opened = codec::open(text, kType, kWhat);
  codec::BodyReader reader(opened.body, kWhat);
  ContextArtifactData data;
  data.content = reader.value("content");
  const std::string stated_digest = reader.text("content_digest");
  data.covers_from_sequence = reader.u64("covers_from_sequence");
  data.covers_through_sequence = reader.u64("covers_through_sequence");
  data.kind = reader.enumeration<ContextArtifactKind>("kind");
  data.media_type = reader.text("media_type");
  data.placement = reader.enumeration<ContextPlacement>("placement");
  data.priority = reader.i32("priority");
  data.producer_id = reader.text("producer_id");
  data.required = reader.boolean("required");
  data.source_digest = reader.text("source_digest");
  data.source_feed_id = reader.text("source_feed_id");
  reader.finish();
  ContextArtifact artifact = create(std::move(data));
  codec::check_stated(stated_digest, artifact.content_digest(), "content_digest", kWhat);
  codec::check_stated(opened.id, artifact.id(), "id", kWhat);
  return artifact;
}

}  // namespace vantorel
