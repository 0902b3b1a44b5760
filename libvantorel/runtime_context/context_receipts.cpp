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

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void validate_assembly(const ContextAssemblyReceiptData& data, const ContextEpoch& epoch,
                       const std::vector<ContextArtifact>& artifacts) {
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
  std::set<std::string> given;
  for (const ContextArtifact& artifact : artifacts) given.insert(artifact.id());
  for (const std::string& id : data.artifact_ids) {
    if (!contains(epoch.artifact_ids(), id)) {
      codec::reject(kAssembly, "artifact " + id + " is not one of the epoch's artifacts");
    }
    if (given.count(id) == 0) codec::reject(kAssembly, "artifact " + id + " is not among the artifacts given");
  }
  codec::check_unique_ids(data.required_skill_artifact_ids, "required_skill_artifact_ids", kAssembly);
  for (const std::string& id : data.required_skill_artifact_ids) {
    if (!contains(data.artifact_ids, id)) {
      codec::reject(kAssembly, "required skill artifact " + id + " is not among the receipt's artifact_ids");
    }
  }
  if (data.mandatory_input_tokens > data.estimated_input_tokens) {
    codec::reject(kAssembly, "mandatory_input_tokens (" + std::to_string(data.mandatory_input_tokens) +
                                 ") must not exceed estimated_input_tokens (" +
                                 std::to_string(data.estimated_input_tokens) + ")");
  }
}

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

json transform_body(const ContextTransformReceiptData& data) {
  json body = codec::new_body(kTransformType);
  body["input_artifact_ids"] = data.input_artifact_ids;
  body["output_artifact_ids"] = data.output_artifact_ids;
  body["preserved_required_artifact_ids"] = data.preserved_required_artifact_ids;
  body["source_context_epoch_id"] = data.source_context_epoch_id;
  body["transformer_identity"] = data.transformer_identity;
  return body;
}

}  // namespace

ContextAssemblyReceipt ContextAssemblyReceipt::create(ContextAssemblyReceiptData data,
                                                      const ContextEpoch& epoch,
                                                      const std::vector<ContextArtifact>& artifacts) {
  validate_assembly(data, epoch, artifacts);
  json body = codec::new_body(kAssemblyType);
  body["artifact_ids"] = data.artifact_ids;
  body["context_epoch_id"] = data.context_epoch_id;
  body["estimated_input_tokens"] = data.estimated_input_tokens;
  body["mandatory_input_tokens"] = data.mandatory_input_tokens;
  body["message_window_digest"] = data.message_window_digest;
  body["normalized_request_digest"] = data.normalized_request_digest;
  body["raw_from_sequence"] = data.raw_from_sequence;
  body["raw_through_sequence"] = data.raw_through_sequence;
  body["required_skill_artifact_ids"] = data.required_skill_artifact_ids;
  return ContextAssemblyReceipt(codec::seal(std::move(data), body));
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                     const std::vector<ContextArtifact>& artifacts) {
  const codec::Opened opened = codec::open(text, kAssemblyType, kAssembly);
  codec::BodyReader reader(opened.body, kAssembly);
  ContextAssemblyReceiptData data;
  data.artifact_ids = reader.texts("artifact_ids");
  data.context_epoch_id = reader.text("context_epoch_id");
  data.estimated_input_tokens = reader.u64("estimated_input_tokens");
  data.mandatory_input_tokens = reader.u64("mandatory_input_tokens");
  data.message_window_digest = reader.text("message_window_digest");
  data.normalized_request_digest = reader.text("normalized_request_digest");
  data.raw_from_sequence = reader.u64("raw_from_sequence");
  data.raw_through_sequence = reader.u64("raw_through_sequence");
  data.required_skill_artifact_ids = reader.texts("required_skill_artifact_ids");
  reader.finish();
  ContextAssemblyReceipt receipt = create(std::move(data), epoch, artifacts);
  codec::check_stated(opened.id, receipt.id(), "id", kAssembly);
  return receipt;
}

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
  validate_transform(data, epoch, inputs, outputs);
  json body = transform_body(data);
  return ContextTransformReceipt(codec::seal(std::move(data), body));
}

ContextTransformReceipt ContextTransformReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                       const std::vector<ContextArtifact>& inputs,
                                                       const std::vector<ContextArtifact>& outputs) {
  const codec::Opened opened = codec::open(text, kTransformType, kTransform);
  codec::BodyReader reader(opened.body, kTransform);
  ContextTransformReceiptData data;
  data.input_artifact_ids = reader.texts("input_artifact_ids");
  data.output_artifact_ids = reader.texts("output_artifact_ids");
  data.preserved_required_artifact_ids = reader.texts("preserved_required_artifact_ids");
  data.source_context_epoch_id = reader.text("source_context_epoch_id");
  data.transformer_identity = reader.text("transformer_identity");
  reader.finish();
  ContextTransformReceipt receipt = create(std::move(data), epoch, inputs, outputs);
  codec::check_stated(opened.id, receipt.id(), "id", kTransform);
  return receipt;
}

}  // namespace vantorel
