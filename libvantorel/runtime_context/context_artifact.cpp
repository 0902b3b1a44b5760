/*
 * Creates and parses context artifacts: checked data plus a digest of their content, sealed into a
 * typed record. create validates the fields, derives content_digest from the content's canonical
 * JSON, and seals the body that kFields writes. parse reads the body back through the same kFields
 * list and re-runs create. A parsed artifact therefore passes every check a new one does, and its
 * stated digest and id must match the recomputed ones.
 */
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
  // to_string gives "?" for a value outside the enum, which is how an out-of-range kind or
  // placement is caught.
  if (to_string(data.kind) == "?") codec::reject(kWhat, "kind is not a ContextArtifactKind");
  if (to_string(data.placement) == "?") codec::reject(kWhat, "placement is not a ContextPlacement");
  codec::check_utf8(data.source_digest, "source_digest", kWhat);
  codec::check_utf8(data.source_feed_id, "source_feed_id", kWhat);
  codec::check_utf8(data.media_type, "media_type", kWhat);
  // Equal sequences are allowed, so an artifact can cover a single sequence.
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

// content_digest is not a field: it is derived from the content, and checked on reading.
constexpr auto kFields = [](auto& data, auto&& member) {
  member("content", data.content);
  member("covers_from_sequence", data.covers_from_sequence);
  member("covers_through_sequence", data.covers_through_sequence);
  member("kind", data.kind);
  member("media_type", data.media_type);
  member("placement", data.placement);
  member("priority", data.priority);
  member("producer_id", data.producer_id);
  member("required", data.required);
  member("source_digest", data.source_digest);
  member("source_feed_id", data.source_feed_id);
};

}  // namespace

ContextArtifact ContextArtifact::create(ContextArtifactData data) {
  validate(data);
  std::string digest = content_digest_of(data.content);
  json body = codec::body_of(kType, data, kFields);
  body["content_digest"] = digest;
  return ContextArtifact(codec::seal(std::move(data), body, std::move(digest)));
}

ContextArtifact ContextArtifact::parse(std::string_view text) {
  const codec::Opened opened = codec::open(text, kType, kWhat);
  codec::BodyReader reader(opened.body, kWhat);
  const std::string stated_digest = reader.text("content_digest");
  ContextArtifactData data = codec::read_fields<ContextArtifactData>(reader, kFields);
  reader.finish();
  // Going through create recomputes the digest from the content instead of taking the stated
  // content_digest on trust.
  ContextArtifact artifact = create(std::move(data));
  codec::check_stated(stated_digest, artifact.content_digest(), "content_digest", kWhat);
  // The id is checked last, after the content digest, against the id that create sealed.
  codec::check_stated(opened.id, artifact.id(), "id", kWhat);
  return artifact;
}

}  // namespace vantorel
