#pragma once
// Context epochs and the receipts of what was built from them.
//
// An epoch names, for one run, a raw window of one feed (first and last sequence, and the
// window's digest as a context store reports it), the artifacts that turns are assembled from
// and the guarantee profile. An assembly receipt records one assembled turn; a transform receipt
// records a transformation of artifacts. The rules each record must satisfy are listed at its
// create(); parse() applies the same rules after recomputing the id.
//
// Thread-safety: immutable values; copies share one body and may be used from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/runtime_context/context_artifact.hpp"
#include "vantorel/runtime_context/record_body.hpp"
#include "vantorel/runtime_context/runtime_enums.hpp"

namespace vantorel {

struct ContextEpochData {
  std::string run_id;
  std::uint64_t sequence = 0;
  std::optional<std::string> predecessor_id;
  std::string feed_id;
  std::uint64_t raw_from_sequence = 0;
  std::uint64_t raw_through_sequence = 0;
  std::string raw_window_digest;
  std::vector<std::string> artifact_ids;
  RuntimeGuaranteeProfile guarantee_profile = RuntimeGuaranteeProfile::Recorded;
};

class ContextEpoch {
 public:
  // Rules: run_id and feed_id are not empty, nor is a predecessor id; the raw window is either
  // empty (both sequences 0) or 1 <= from <= through with a window digest; artifact ids are not
  // empty and each is listed once; the profile is a member; texts are UTF-8.
  // Throws ContextRecordError.
  static ContextEpoch create(ContextEpochData data);
  static ContextEpoch parse(std::string_view text);

  const std::string& id() const noexcept { return body_->id; }
  std::string serialize_canonical() const { return body_->text; }
  const ContextEpochData& data() const noexcept { return body_->data; }
  bool has_window() const noexcept { return body_->data.raw_through_sequence != 0; }

  const std::string& run_id() const noexcept { return body_->data.run_id; }
  std::uint64_t sequence() const noexcept { return body_->data.sequence; }
  const std::optional<std::string>& predecessor_id() const noexcept { return body_->data.predecessor_id; }
  const std::string& feed_id() const noexcept { return body_->data.feed_id; }
  std::uint64_t raw_from_sequence() const noexcept { return body_->data.raw_from_sequence; }
  std::uint64_t raw_through_sequence() const noexcept { return body_->data.raw_through_sequence; }
  const std::string& raw_window_digest() const noexcept { return body_->data.raw_window_digest; }
  const std::vector<std::string>& artifact_ids() const noexcept { return body_->data.artifact_ids; }
  RuntimeGuaranteeProfile guarantee_profile() const noexcept { return body_->data.guarantee_profile; }

 private:
  explicit ContextEpoch(RecordBodyPtr<ContextEpochData> body) : body_(std::move(body)) {}
  RecordBodyPtr<ContextEpochData> body_;
};

struct ContextAssemblyReceiptData {
  std::string context_epoch_id;
  std::string normalized_request_digest;
  std::string message_window_digest;
  std::vector<std::string> artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
  std::uint64_t raw_from_sequence = 0;
  std::uint64_t raw_through_sequence = 0;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t mandatory_input_tokens = 0;
};

class ContextAssemblyReceipt {
 public:
  // Rules, against the epoch and the artifacts given: the receipt names the epoch's id and its
  // raw window; both digests are given; every artifact id is listed once, is one of
  // the epoch's and is among the artifacts given; every required skill id is one of the
  // receipt's artifact ids; mandatory tokens do not exceed the estimate.
  // Throws ContextRecordError.
  static ContextAssemblyReceipt create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                       const std::vector<ContextArtifact>& artifacts);
  static ContextAssemblyReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                      const std::vector<ContextArtifact>& artifacts);

  const std::string& id() const noexcept { return body_->id; }
  std::string serialize_canonical() const { return body_->text; }
  const ContextAssemblyReceiptData& data() const noexcept { return body_->data; }

  const std::string& context_epoch_id() const noexcept { return body_->data.context_epoch_id; }
  const std::string& normalized_request_digest() const noexcept { return body_->data.normalized_request_digest; }
  const std::string& message_window_digest() const noexcept { return body_->data.message_window_digest; }
  const std::vector<std::string>& artifact_ids() const noexcept { return body_->data.artifact_ids; }
  const std::vector<std::string>& required_skill_artifact_ids() const noexcept {
    return body_->data.required_skill_artifact_ids;
  }
  std::uint64_t raw_from_sequence() const noexcept { return body_->data.raw_from_sequence; }
  std::uint64_t raw_through_sequence() const noexcept { return body_->data.raw_through_sequence; }
  std::uint64_t estimated_input_tokens() const noexcept { return body_->data.estimated_input_tokens; }
  std::uint64_t mandatory_input_tokens() const noexcept { return body_->data.mandatory_input_tokens; }

 private:
  explicit ContextAssemblyReceipt(RecordBodyPtr<ContextAssemblyReceiptData> body)
      : body_(std::move(body)) {}
  RecordBodyPtr<ContextAssemblyReceiptData> body_;
};

// What a turn assembler must find in every epoch it assembles from.
struct RuntimeContextRequirements {
  std::vector<std::string> required_artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
};

struct ContextTransformReceiptData {
  std::string source_context_epoch_id;
  std::string transformer_identity;
  std::vector<std::string> input_artifact_ids;
  std::vector<std::string> output_artifact_ids;
  std::vector<std::string> preserved_required_artifact_ids;
};

class ContextTransformReceipt;

// Rules of a transform receipt against its source epoch, inputs and outputs; throws
// ContextRecordError naming the first rule broken:
//  1. the receipt names the epoch's id as its source;
//  2. the transformer identity is not empty;
//  3. the input ids are, in order, the ids of the inputs given, and the output ids those of the
//     outputs given, each listed once;
//  4. every input is one of the epoch's artifacts;
//  5. every required input is preserved: listed among the preserved ids and among the outputs;
//  6. every preserved id is a required input and one of the outputs.
void validate_context_transform_receipt(const ContextTransformReceipt& receipt,
                                        const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);

class ContextTransformReceipt {
 public:
  // Applies the rules of validate_context_transform_receipt. Throws ContextRecordError.
  static ContextTransformReceipt create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);
  static ContextTransformReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                       const std::vector<ContextArtifact>& inputs,
                                       const std::vector<ContextArtifact>& outputs);

  const std::string& id() const noexcept { return body_->id; }
  std::string serialize_canonical() const { return body_->text; }
  const ContextTransformReceiptData& data() const noexcept { return body_->data; }

  const std::string& source_context_epoch_id() const noexcept { return body_->data.source_context_epoch_id; }
  const std::string& transformer_identity() const noexcept { return body_->data.transformer_identity; }
  const std::vector<std::string>& input_artifact_ids() const noexcept { return body_->data.input_artifact_ids; }
  const std::vector<std::string>& output_artifact_ids() const noexcept { return body_->data.output_artifact_ids; }
  const std::vector<std::string>& preserved_required_artifact_ids() const noexcept {
    return body_->data.preserved_required_artifact_ids;
  }

 private:
  explicit ContextTransformReceipt(RecordBodyPtr<ContextTransformReceiptData> body)
      : body_(std::move(body)) {}
  RecordBodyPtr<ContextTransformReceiptData> body_;
};

}  // namespace vantorel
