// History records, context artifacts, epochs and assembly receipts: each a mutable data class
// and an immutable record made from it by the engine (create), or read back from its canonical
// text (parse). Records are handed to Python as their own copies; copies share one body.

#include <pybind11/stl.h>

#include <string_view>
#include <vector>

#include "convert/json.hpp"
#include "runtime_context/runtime_context.hpp"
#include "vantorel/runtime_context/context_epoch.hpp"
#include "vantorel/runtime_context/history_record.hpp"

namespace vantorel::pybind {

namespace {

// Registers the history data class and its record. The record has no bound constructor, so Python
// gets one only from create or parse.
void register_history(py::module_& m) {
  // The ids, trust and message are stored as the converters deliver them. Only source_payload
  // needs a hand-written property, because it holds JSON.
  py::class_<RuntimeHistoryRecordData>(m, "RuntimeHistoryRecordData")
      .def(py::init<>())
      .def_readwrite("feed_id", &RuntimeHistoryRecordData::feed_id)
      .def_readwrite("sequence", &RuntimeHistoryRecordData::sequence)
      .def_readwrite("message_id", &RuntimeHistoryRecordData::message_id)
      .def_readwrite("trust", &RuntimeHistoryRecordData::trust)
      .def_readwrite("message", &RuntimeHistoryRecordData::message)
      .def_property(
          "source_payload",
          [](const RuntimeHistoryRecordData& self) -> py::object {
            // An empty payload reads as None. Otherwise the JSON is converted into new Python
            // objects on every read, so editing the returned dict does not change the data; assign
            // the property instead.
            return self.source_payload ? json_to_python(*self.source_payload) : py::none();
          },
          [](RuntimeHistoryRecordData& self, const py::object& value) {
            // None resets the optional payload. Any other value, an empty dict included, goes
            // through python_to_json and makes the payload present, so {} and None differ.
            if (value.is_none()) {
              self.source_payload.reset();
            } else {
              self.source_payload = python_to_json(value);
            }
          })
      .def_readwrite("source_media_type", &RuntimeHistoryRecordData::source_media_type)
      .def_readwrite("predecessor_id", &RuntimeHistoryRecordData::predecessor_id);

  // This is a read-only mirror of the data class, except that source_payload and source_media_type
  // are not exposed on the record.
  py::class_<RuntimeHistoryRecord> cls(m, "RuntimeHistoryRecord");
  cls.def_static("create", [](const RuntimeHistoryRecordData& data) { return RuntimeHistoryRecord::create(data); })
      .def_static("parse", [](std::string_view text) { return RuntimeHistoryRecord::parse(text); })
      .def_property_readonly("feed_id", &RuntimeHistoryRecord::feed_id)
      .def_property_readonly("sequence", &RuntimeHistoryRecord::sequence)
      .def_property_readonly("message_id", &RuntimeHistoryRecord::message_id)
      .def_property_readonly("trust", &RuntimeHistoryRecord::trust)
      // A detached copy: the record's body is shared by every copy of the record and never changes.
      .def_property_readonly("message", [](const RuntimeHistoryRecord& self) { return self.message(); })
      .def_property_readonly("predecessor_id", &RuntimeHistoryRecord::predecessor_id);
  // Adds the identity members shared with every other record type here.
  bind_record_identity<RuntimeHistoryRecord>(cls);
}

// Registers the artifact data class and record. Unlike source_payload, content is not optional:
// every assigned value, None included, goes to python_to_json, and each read converts it afresh.
void register_artifact(py::module_& m) {
  // covers_from_sequence and covers_through_sequence, like every field here, are written as given;
  // the binding checks nothing between them.
  py::class_<ContextArtifactData>(m, "ContextArtifactData")
      .def(py::init<>())
      .def_readwrite("kind", &ContextArtifactData::kind)
      .def_readwrite("producer_id", &ContextArtifactData::producer_id)
      .def_readwrite("source_digest", &ContextArtifactData::source_digest)
      .def_readwrite("source_feed_id", &ContextArtifactData::source_feed_id)
      .def_readwrite("covers_from_sequence", &ContextArtifactData::covers_from_sequence)
      .def_readwrite("covers_through_sequence", &ContextArtifactData::covers_through_sequence)
      .def_readwrite("media_type", &ContextArtifactData::media_type)
      .def_readwrite("placement", &ContextArtifactData::placement)
      .def_readwrite("priority", &ContextArtifactData::priority)
      .def_readwrite("required", &ContextArtifactData::required)
      .def_property(
          "content", [](const ContextArtifactData& self) { return json_to_python(self.content); },
          [](ContextArtifactData& self, const py::object& value) { self.content = python_to_json(value); });

  // The record adds content_digest, which has no field in the data class. Its content is converted
  // to Python anew on each read, as the data class's is.
  py::class_<ContextArtifact> cls(m, "ContextArtifact");
  cls.def_static("create", [](const ContextArtifactData& data) { return ContextArtifact::create(data); })
      .def_static("parse", [](std::string_view text) { return ContextArtifact::parse(text); })
      .def_property_readonly("kind", &ContextArtifact::kind)
      .def_property_readonly("producer_id", &ContextArtifact::producer_id)
      .def_property_readonly("source_digest", &ContextArtifact::source_digest)
      .def_property_readonly("source_feed_id", &ContextArtifact::source_feed_id)
      .def_property_readonly("covers_from_sequence", &ContextArtifact::covers_from_sequence)
      .def_property_readonly("covers_through_sequence", &ContextArtifact::covers_through_sequence)
      .def_property_readonly("media_type", &ContextArtifact::media_type)
      .def_property_readonly("placement", &ContextArtifact::placement)
      .def_property_readonly("priority", &ContextArtifact::priority)
      .def_property_readonly("required", &ContextArtifact::required)
      .def_property_readonly("content_digest", &ContextArtifact::content_digest)
      .def_property_readonly("content", [](const ContextArtifact& self) { return json_to_python(self.content()); });
  bind_record_identity<ContextArtifact>(cls);
}

// artifact_ids is converted to a list by value. data.artifact_ids.append(x) changes only a
// temporary copy, so assign a whole new list instead.
void register_epoch(py::module_& m) {
  // The binding checks no rule among sequence, raw_from_sequence and raw_through_sequence; any
  // ordering they must keep is left to the engine's create.
  py::class_<ContextEpochData>(m, "ContextEpochData")
      .def(py::init<>())
      .def_readwrite("run_id", &ContextEpochData::run_id)
      .def_readwrite("sequence", &ContextEpochData::sequence)
      .def_readwrite("predecessor_id", &ContextEpochData::predecessor_id)
      .def_readwrite("feed_id", &ContextEpochData::feed_id)
      .def_readwrite("raw_from_sequence", &ContextEpochData::raw_from_sequence)
      .def_readwrite("raw_through_sequence", &ContextEpochData::raw_through_sequence)
      .def_readwrite("raw_window_digest", &ContextEpochData::raw_window_digest)
      .def_readwrite("artifact_ids", &ContextEpochData::artifact_ids)
      .def_readwrite("guarantee_profile", &ContextEpochData::guarantee_profile);

  // Mirrors every field of the data class read-only; artifact_ids returns a fresh list on each
  // read.
  py::class_<ContextEpoch> cls(m, "ContextEpoch");
  // parse rebuilds an epoch from its canonical text alone, unlike the assembly receipt's parse.
  cls.def_static("create", [](const ContextEpochData& data) { return ContextEpoch::create(data); })
      .def_static("parse", [](std::string_view text) { return ContextEpoch::parse(text); })
      .def_property_readonly("run_id", &ContextEpoch::run_id)
      .def_property_readonly("sequence", &ContextEpoch::sequence)
      .def_property_readonly("predecessor_id", &ContextEpoch::predecessor_id)
      .def_property_readonly("feed_id", &ContextEpoch::feed_id)
      .def_property_readonly("raw_from_sequence", &ContextEpoch::raw_from_sequence)
      .def_property_readonly("raw_through_sequence", &ContextEpoch::raw_through_sequence)
      .def_property_readonly("raw_window_digest", &ContextEpoch::raw_window_digest)
      .def_property_readonly("artifact_ids", &ContextEpoch::artifact_ids)
      .def_property_readonly("guarantee_profile", &ContextEpoch::guarantee_profile);
  bind_record_identity<ContextEpoch>(cls);
}

// The assembly receipt is the only record here whose create and parse also need the epoch and the
// artifacts; its data carries only their ids and digests.
void register_assembly_receipt(py::module_& m) {
  using Data = ContextAssemblyReceiptData;
  // artifact_ids and required_skill_artifact_ids behave like the epoch's list: in-place appends
  // are lost, so whole lists must be assigned.
  py::class_<Data>(m, "ContextAssemblyReceiptData")
      .def(py::init<>())
      .def_readwrite("context_epoch_id", &Data::context_epoch_id)
      .def_readwrite("normalized_request_digest", &Data::normalized_request_digest)
      .def_readwrite("message_window_digest", &Data::message_window_digest)
      .def_readwrite("artifact_ids", &Data::artifact_ids)
      .def_readwrite("required_skill_artifact_ids", &Data::required_skill_artifact_ids)
      .def_readwrite("raw_from_sequence", &Data::raw_from_sequence)
      .def_readwrite("raw_through_sequence", &Data::raw_through_sequence)
      .def_readwrite("estimated_input_tokens", &Data::estimated_input_tokens)
      .def_readwrite("mandatory_input_tokens", &Data::mandatory_input_tokens);

  using Receipt = ContextAssemblyReceipt;
  py::class_<Receipt> cls(m, "ContextAssemblyReceipt");
  cls.def_static("create",
                 [](const Data& data, const ContextEpoch& epoch, const std::vector<ContextArtifact>& artifacts) {
                   // The Python list of artifacts is converted into a new vector for this call, so
                   // later changes to that list do not reach the receipt.
                   return Receipt::create(data, epoch, artifacts);
                 })
      .def_static("parse",
                  [](std::string_view text, const ContextEpoch& epoch, const std::vector<ContextArtifact>& artifacts) {
                    // parse takes the same epoch and artifacts as create, so reading a receipt
                    // back needs an epoch and artifacts as well as its text.
                    return Receipt::parse(text, epoch, artifacts);
                  })
      .def_property_readonly("context_epoch_id", &Receipt::context_epoch_id)
      .def_property_readonly("normalized_request_digest", &Receipt::normalized_request_digest)
      .def_property_readonly("message_window_digest", &Receipt::message_window_digest)
      .def_property_readonly("artifact_ids", &Receipt::artifact_ids)
      .def_property_readonly("required_skill_artifact_ids", &Receipt::required_skill_artifact_ids)
      .def_property_readonly("raw_from_sequence", &Receipt::raw_from_sequence)
      .def_property_readonly("raw_through_sequence", &Receipt::raw_through_sequence)
      .def_property_readonly("estimated_input_tokens", &Receipt::estimated_input_tokens)
      .def_property_readonly("mandatory_input_tokens", &Receipt::mandatory_input_tokens);
  bind_record_identity<Receipt>(cls);
}

}  // namespace

// Called by init_runtime_context. Each helper binds a data class before its record, and the epoch
// and artifact come before the assembly receipt that takes them.
void register_context_records(py::module_& m) {
  register_history(m);
  register_artifact(m);
  register_epoch(m);
  register_assembly_receipt(m);
}

}  // namespace vantorel::pybind
