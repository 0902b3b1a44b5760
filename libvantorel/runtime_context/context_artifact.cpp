#include "vantorel/runtime_context/context_artifact.hpp"

#include <stdexcept>

#include "../core/sha256.hpp"

namespace vantorel {

ContextArtifact ContextArtifact::create(ContextArtifactData data) {
  if (data.producer_id.empty()) {
    throw std::invalid_argument("vantorel: a context artifact needs a producer_id");
  }
  if (data.covers_through_sequence < data.covers_from_sequence) {
    throw std::invalid_argument("vantorel: a context artifact's covers_through_sequence must not "
                                "be below its covers_from_sequence");
  }
  auto body = std::make_shared<Body>();
  std::string content_text;
  try {
    content_text = canonical_json(data.content);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("vantorel: context artifact content has no JSON text: ") +
                                e.what());
  }
  body->content_digest = detail::sha256_hex(content_text);
  json identity = json::object();
  identity["kind"] = static_cast<int>(data.kind);
  identity["producer_id"] = data.producer_id;
  identity["source_digest"] = data.source_digest;
  identity["source_feed_id"] = data.source_feed_id;
  identity["covers"] = json::array({data.covers_from_sequence, data.covers_through_sequence});
  identity["media_type"] = data.media_type;
  identity["placement"] = static_cast<int>(data.placement);
  identity["priority"] = data.priority;
  identity["required"] = data.required;
  identity["content_digest"] = body->content_digest;
  body->id = detail::sha256_hex(canonical_json(identity));
  body->data = std::move(data);
  return ContextArtifact(std::move(body));
}

}  // namespace vantorel
