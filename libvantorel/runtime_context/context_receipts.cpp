/*
 * Validates and seals two receipts bound to a context epoch. An assembly receipt names some of the
 * epoch's artifacts, repeats the epoch's raw window and carries request digests and token counts.
 * A transform receipt names input artifacts of the epoch and the output artifacts made from them.
 * Each create runs its validator against the epoch and the artifact objects supplied, then builds
 * the body from its member list and seals it. Each parse decodes text with the matching tag and
 * member list and routes the data through create with the same epoch and artifacts, so a receipt
 * read back is checked like a fresh one.
 */
#include <algorithm>
#include <set>

#include "record_codec.hpp"
#include "vantorel/runtime_context/context_epoch.hpp"

namespace vantorel {

namespace {

namespace codec = record_codec;

constexpr std::string_view kAssemblyType = "vantorel.context-assembly-receipt/1";
constexpr std::string_view kAssembly = "context assembly receipt";
constexpr std::string_view kTransformType = "vantorel.context-transform-receipt/1";
constexpr std::string_view kTransform = "context transform receipt";

// Linear scan, used for membership tests on the unsorted id lists below.
bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void validate_assembly(const ContextAssemblyReceiptData& data, const ContextEpoch& epoch,
                       const std::vector<ContextArtifact>& artifacts) {
  // The receipt is bound to one epoch: the id must match exactly. The window check below repeats
  // the epoch's bounds, so a receipt cannot state a wider or narrower history than the epoch.
  if (data.context_epoch_id != epoch.id()) {
    codec::reject(kAssembly, "context_epoch_id must be the epoch's id " + epoch.id());
  }
  codec::check_non_empty(data.normalized_request_digest, "normalized_request_digest", kAssembly);
  codec::check_non_empty(data.message_window_digest, "message_window_digest", kAssembly);
  if (data.raw_from_sequence != epoch.raw_from_sequence() ||
      data.raw_through_sequence != epoch.raw_through_sequence()) {
    codec::reject(kAssembly, "the raw window " + std::to_string(data.raw_from_sequence) + " to " +
                                 std::to_string(data.raw_through_sequence) +
                                 " must be the epoch's window " +
                                 std::to_string(epoch.raw_from_sequence()) + " to " +
                                 std::to_string(epoch.raw_through_sequence()));
  }
  codec::check_unique_ids(data.artifact_ids, "artifact_ids", kAssembly);
  // given is the set of the supplied artifacts' ids. The supplied list may hold artifacts the
  // receipt does not name, but every id the receipt names must be both an epoch artifact and in
  // this set.
  std::set<std::string> given;
  for (const ContextArtifact& artifact : artifacts) given.insert(artifact.id());
  for (const std::string& id : data.artifact_ids) {
    if (!contains(epoch.artifact_ids(), id)) {
      codec::reject(kAssembly, "artifact " + id + " is not one of the epoch's artifacts");
    }
    if (given.count(id) == 0) codec::reject(kAssembly, "artifact " + id + " is not among the artifacts given");
  }
  codec::check_unique_ids(data.required_skill_artifact_ids, "required_skill_artifact_ids", kAssembly);
  // Required skill artifacts must be a subset of the receipt's own artifact_ids. Those were just
  // checked against the epoch, so required skills are epoch artifacts too.
  for (const std::string& id : data.required_skill_artifact_ids) {
    if (!contains(data.artifact_ids, id)) {
      codec::reject(kAssembly, "required skill artifact " + id + " is not among the receipt's artifact_ids");
    }
  }
  // Example: mandatory 900 with estimated 800 is rejected, while equal counts pass.
  if (data.mandatory_input_tokens > data.estimated_input_tokens) {
    codec::reject(kAssembly, "mandatory_input_tokens (" + std::to_string(data.mandatory_input_tokens) +
                                 ") must not exceed estimated_input_tokens (" +
                                 std::to_string(data.estimated_input_tokens) + ")");
  }
}

// Ids of the artifact objects in their given order, for exact comparison with a receipt's lists.
std::vector<std::string> ids_of(const std::vector<ContextArtifact>& artifacts) {
  std::vector<std::string> out;
  out.reserve(artifacts.size());
  for (const ContextArtifact& artifact : artifacts) out.push_back(artifact.id());
  return out;
}

void validate_transform(const ContextTransformReceiptData& data, const ContextEpoch& epoch,
                        const std::vector<ContextArtifact>& inputs,
                        const std::vector<ContextArtifact>& outputs) {
  if (data.source_context_epoch_id != epoch.id()) {
    codec::reject(kTransform, "source_context_epoch_id must be the source epoch's id " + epoch.id());
  }
  codec::check_non_empty(data.transformer_identity, "transformer_identity", kTransform);
  codec::check_unique_ids(data.input_artifact_ids, "input_artifact_ids", kTransform);
  codec::check_unique_ids(data.output_artifact_ids, "output_artifact_ids", kTransform);
  codec::check_unique_ids(data.preserved_required_artifact_ids,
                                "preserved_required_artifact_ids", kTransform);
  // Vector equality compares order as well as content. Example: receipt ids [a, b] against inputs
  // given as b then a are rejected.
  if (data.input_artifact_ids != ids_of(inputs)) {
    codec::reject(kTransform, "input_artifact_ids must be the ids of the input artifacts given, in order");
  }
  if (data.output_artifact_ids != ids_of(outputs)) {
    codec::reject(kTransform, "output_artifact_ids must be the ids of the output artifacts given, in order");
  }
  for (const std::string& id : data.input_artifact_ids) {
    if (!contains(epoch.artifact_ids(), id)) {
      codec::reject(kTransform, "input artifact " + id + " is not one of the source epoch's artifacts");
    }
  }
  // These two loops make preserved_required_artifact_ids exactly the set of required inputs. Each
  // required input must be listed, and each listed id must be a required input that also appears
  // among the outputs. Example: inputs A (required) and B with outputs C and A need preserved [A].
  // Preserved [] or [A, B] fails, as do outputs that leave out A.
  std::set<std::string> required_inputs;
  for (const ContextArtifact& input : inputs) {
    if (!input.required()) continue;
    required_inputs.insert(input.id());
    if (!contains(data.preserved_required_artifact_ids, input.id())) {
      codec::reject(kTransform, "required input artifact " + input.id() +
                                    " is not listed in preserved_required_artifact_ids");
    }
  }
  for (const std::string& id : data.preserved_required_artifact_ids) {
    if (required_inputs.count(id) == 0) {
      codec::reject(kTransform, "preserved artifact " + id + " is not a required input artifact");
    }
    if (!contains(data.output_artifact_ids, id)) {
      codec::reject(kTransform, "required artifact " + id + " is not preserved among the output artifacts");
    }
  }
}

// Member lists for the two receipt bodies, used both by body_of in create and by parse_record, in
// alphabetical order.
constexpr auto kAssemblyFields = [](auto& data, auto&& member) {
  member("artifact_ids", data.artifact_ids);
  member("context_epoch_id", data.context_epoch_id);
  member("estimated_input_tokens", data.estimated_input_tokens);
  member("mandatory_input_tokens", data.mandatory_input_tokens);
  member("message_window_digest", data.message_window_digest);
  member("normalized_request_digest", data.normalized_request_digest);
  member("raw_from_sequence", data.raw_from_sequence);
  member("raw_through_sequence", data.raw_through_sequence);
  member("required_skill_artifact_ids", data.required_skill_artifact_ids);
};

constexpr auto kTransformFields = [](auto& data, auto&& member) {
  member("input_artifact_ids", data.input_artifact_ids);
  member("output_artifact_ids", data.output_artifact_ids);
  member("preserved_required_artifact_ids", data.preserved_required_artifact_ids);
  member("source_context_epoch_id", data.source_context_epoch_id);
  member("transformer_identity", data.transformer_identity);
};

}  // namespace

ContextAssemblyReceipt ContextAssemblyReceipt::create(ContextAssemblyReceiptData data,
                                                      const ContextEpoch& epoch,
                                                      const std::vector<ContextArtifact>& artifacts) {
  validate_assembly(data, epoch, artifacts);
  const json body = codec::body_of(kAssemblyType, data, kAssemblyFields);
  return ContextAssemblyReceipt(codec::seal(std::move(data), body));
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                     const std::vector<ContextArtifact>& artifacts) {
  // The lambda binds the epoch and artifacts so that data decoded from text is validated against
  // them by create.
  return codec::parse_record<ContextAssemblyReceiptData>(
      text, kAssemblyType, kAssembly, kAssemblyFields,
      [&](ContextAssemblyReceiptData data) { return create(std::move(data), epoch, artifacts); });
}

// Checks an already built transform receipt's data against an epoch and artifacts by the same
// rules create applies, without sealing anything anew.
void validate_context_transform_receipt(const ContextTransformReceipt& receipt,
                                        const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs) {
  validate_transform(receipt.data(), epoch, inputs, outputs);
}

ContextTransformReceipt ContextTransformReceipt::create(ContextTransformReceiptData data,
                                                        const ContextEpoch& epoch,
                                                        const std::vector<ContextArtifact>& inputs,
                                                        const std::vector<ContextArtifact>& outputs) {
  // Validation comes before sealing, so no receipt is sealed from data that fails the checks.
  validate_transform(data, epoch, inputs, outputs);
  const json body = codec::body_of(kTransformType, data, kTransformFields);
  return ContextTransformReceipt(codec::seal(std::move(data), body));
}

ContextTransformReceipt ContextTransformReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                       const std::vector<ContextArtifact>& inputs,
                                                       const std::vector<ContextArtifact>& outputs) {
  return codec::parse_record<ContextTransformReceiptData>(
      text, kTransformType, kTransform, kTransformFields,
      [&](ContextTransformReceiptData data) { return create(std::move(data), epoch, inputs, outputs); });
}

}  // namespace vantorel
