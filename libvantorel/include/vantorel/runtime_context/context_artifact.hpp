#pragma once
// Context artifacts: immutable, content-addressed pieces of context that a model turn can be
// assembled from (derived summaries, required skills, hook outputs, hard constraints).
//
// Thread-safety: immutable values; copies share one body and may be used from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "vantorel/core/json.hpp"

namespace vantorel {

enum class ContextArtifactKind : std::uint8_t {
  RawHistory,
  DerivedContext,
  RequiredSkill,
  HookOutput,
  HardConstraint,
};

enum class ContextPlacement : std::uint8_t { BeforeLatestUser, AfterLatestUser };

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
  // Throws std::invalid_argument for an empty producer id, a coverage range that runs backwards
  // or content that has no canonical JSON form.
  static ContextArtifact create(ContextArtifactData data);

  const std::string& id() const noexcept { return body_->id; }
  const std::string& content_digest() const noexcept { return body_->content_digest; }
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
  struct Body {
    ContextArtifactData data;
    std::string content_digest;
    std::string id;
  };
  explicit ContextArtifact(std::shared_ptr<const Body> body) : body_(std::move(body)) {}
  std::shared_ptr<const Body> body_;
};

}  // namespace vantorel
