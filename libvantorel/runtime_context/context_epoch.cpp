#include "vantorel/runtime_context/context_epoch.hpp"

#include "record_codec.hpp"

namespace vantorel {

namespace {

namespace codec = record_codec;

constexpr std::string_view kType = "vantorel.context-epoch/1";
constexpr std::string_view kWhat = "context epoch";

void validate(const ContextEpochData& data) {
  codec::check_non_empty(data.run_id, "run_id", kWhat);
  codec::check_non_empty(data.feed_id, "feed_id", kWhat);
  if (data.predecessor_id) codec::check_non_empty(*data.predecessor_id, "predecessor_id", kWhat);
  const bool empty_window = data.raw_from_sequence == 0 && data.raw_through_sequence == 0;
  codec::check_utf8(data.raw_window_digest, "raw_window_digest", kWhat);
  if (!empty_window) {
    if (data.raw_from_sequence == 0 || data.raw_through_sequence < data.raw_from_sequence) {
      codec::reject(kWhat, "the raw window must satisfy 1 <= raw_from_sequence <= "
                           "raw_through_sequence (or be 0 to 0 for no history), not " +
                               std::to_string(data.raw_from_sequence) + " to " +
                               std::to_string(data.raw_through_sequence));
    }
    codec::check_non_empty(data.raw_window_digest, "raw_window_digest", kWhat);
  }
  codec::check_unique_ids(data.artifact_ids, "artifact_ids", kWhat);
  if (to_string(data.guarantee_profile) == "?") {
    codec::reject(kWhat, "guarantee_profile is not a RuntimeGuaranteeProfile");
  }
}

}  // namespace

ContextEpoch ContextEpoch::create(ContextEpochData data) {
  validate(data);
  json body = codec::new_body(kType);
  body["artifact_ids"] = data.artifact_ids;
  body["feed_id"] = data.feed_id;
  body["guarantee_profile"] = std::string(to_string(data.guarantee_profile));
  if (data.predecessor_id) body["predecessor_id"] = *data.predecessor_id;
  body["raw_from_sequence"] = data.raw_from_sequence;
  body["raw_through_sequence"] = data.raw_through_sequence;
  body["raw_window_digest"] = data.raw_window_digest;
  body["run_id"] = data.run_id;
  body["sequence"] = data.sequence;
  return ContextEpoch(codec::seal(std::move(data), body));
}

ContextEpoch ContextEpoch::parse(std::string_view text) {
  const codec::Opened opened = codec::open(text, kType, kWhat);
  codec::BodyReader reader(opened.body, kWhat);
  ContextEpochData data;
  data.artifact_ids = reader.texts("artifact_ids");
  data.feed_id = reader.text("feed_id");
  data.guarantee_profile = reader.enumeration<RuntimeGuaranteeProfile>("guarantee_profile");
  data.predecessor_id = reader.optional_text("predecessor_id");
  data.raw_from_sequence = reader.u64("raw_from_sequence");
  data.raw_through_sequence = reader.u64("raw_through_sequence");
  data.raw_window_digest = reader.text("raw_window_digest");
  data.run_id = reader.text("run_id");
  data.sequence = reader.u64("sequence");
  reader.finish();
  ContextEpoch epoch = create(std::move(data));
  codec::check_stated(opened.id, epoch.id(), "id", kWhat);
  return epoch;
}

}  // namespace vantorel
