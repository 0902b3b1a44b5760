#pragma once
// Context artifacts: immutable, content-addressed pieces of context that a model turn can be
// assembled from (derived summaries, required skills, hook outputs, hard constraints), covering
// a stretch of one feed's history.
//
// Thread-safety: immutable values; copies share one body and may be used from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantorel/core/json.hpp"
#include "vantorel/runtime_context/record_body.hpp"
#include "vantorel/runtime_context/runtime_enums.hpp"

namespace vantorel {

struct ContextArtifactData {
  ContextArtifactKind kind = ContextArtifactKind::DerivedContext;
  std::string producer_id;
  std::string source_digest;
  std::string source_feed_id;
  std::uint64_t covers_from_sequence = 0;
  std::uint64_t covers_through_sequence = 0;
  std::string media_type;
  ContextPlacement placement = ContextPlacement::BeforeLatestUser;
  std::int32_t priority = 0;
  bool required = false;
  json content;
};

class ContextArtifact {
 public:
  // Throws ContextRecordError for an empty producer id, a kind or placement without a member, a
  // coverage range that runs backwards, text that is not UTF-8 or content without a JSON text.
  static ContextArtifact create(ContextArtifactData data);
  // Reads a canonical text, recomputing the content digest and the id; throws ContextRecordError
  // when either differs from what the text states, or the text breaks a rule of create().
  static ContextArtifact parse(std::string_view text);

  const std::string& id() const noexcept { return body_->id; }
  std::string serialize_canonical() const { return body_->text; }
  const std::string& canonical_text() const noexcept { return body_->text; }
  const std::string& content_digest() const noexcept { return body_->content_digest; }
  const ContextArtifactData& data() const noexcept { return body_->data; }

  ContextArtifactKind kind() const noexcept { return body_->data.kind; }
  const std::string& producer_id() const noexcept { return body_->data.producer_id; }
  const std::string& source_digest() const noexcept { return body_->data.source_digest; }
  const std::string& source_feed_id() const noexcept { return body_->data.source_feed_id; }
  std::uint64_t covers_from_sequence() const noexcept { return body_->data.covers_from_sequence; }
  std::uint64_t covers_through_sequence() const noexcept { return body_->data.covers_through_sequence; }
  const std::string& media_type() const noexcept { return body_->data.media_type; }
  ContextPlacement placement() const noexcept { return body_->data.placement; }
  std::int32_t priority() const noexcept { return body_->data.priority; }
  bool required() const noexcept { return body_->data.required; }
  json content() const { return body_->data.content; }

 private:
  explicit ContextArtifact(RecordBodyPtr<ContextArtifactData> body) : body_(std::move(body)) {}
  RecordBodyPtr<ContextArtifactData> body_;
};

}  // namespace vantorel
