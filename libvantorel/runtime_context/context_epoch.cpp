/*
 * Validates and seals context epoch records under the kType tag. create checks a ContextEpochData
 * with validate, builds its body from the kFields member list and seals it. parse decodes text
 * with the same tag and member list and hands the data back to create, so a parsed epoch passes
 * the same checks as a newly created one.
 */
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
  // A 0 to 0 window stands for no history. In that case the digest may be empty, but it must still
  // be valid UTF-8, as the next line checks.
  const bool empty_window = data.raw_from_sequence == 0 && data.raw_through_sequence == 0;
  codec::check_utf8(data.raw_window_digest, "raw_window_digest", kWhat);
  if (!empty_window) {
    // Example: 3 to 2 and 0 to 5 are both rejected, while 4 to 4 is a one-record window.
    if (data.raw_from_sequence == 0 || data.raw_through_sequence < data.raw_from_sequence) {
      codec::reject(kWhat, "the raw window must satisfy 1 <= raw_from_sequence <= "
                           "raw_through_sequence (or be 0 to 0 for no history), not " +
                               std::to_string(data.raw_from_sequence) + " to " +
                               std::to_string(data.raw_through_sequence));
    }
    codec::check_non_empty(data.raw_window_digest, "raw_window_digest", kWhat);
  }
  codec::check_unique_ids(data.artifact_ids, "artifact_ids", kWhat);
  // to_string yields "?" for a value outside the enumeration, such as an integer cast into it.
  if (to_string(data.guarantee_profile) == "?") {
    codec::reject(kWhat, "guarantee_profile is not a RuntimeGuaranteeProfile");
  }
}

// The same member list drives writing the body in create and reading it in parse, so a field added
// here is both sealed and read back. Members are listed alphabetically.
constexpr auto kFields = [](auto& data, auto&& member) {
  member("artifact_ids", data.artifact_ids);
  member("feed_id", data.feed_id);
  member("guarantee_profile", data.guarantee_profile);
  member("predecessor_id", data.predecessor_id);
  member("raw_from_sequence", data.raw_from_sequence);
  member("raw_through_sequence", data.raw_through_sequence);
  member("raw_window_digest", data.raw_window_digest);
  member("run_id", data.run_id);
  member("sequence", data.sequence);
};

}  // namespace

ContextEpoch ContextEpoch::create(ContextEpochData data) {
  validate(data);
  const json body = codec::body_of(kType, data, kFields);
  return ContextEpoch(codec::seal(std::move(data), body));
}

ContextEpoch ContextEpoch::parse(std::string_view text) {
  return codec::parse_record<ContextEpochData>(text, kType, kWhat, kFields, create);
}

}  // namespace vantorel
