// Turn requirements, context transform receipts and their validation.

#include <pybind11/stl.h>

#include <string_view>
#include <vector>

#include "runtime_context/runtime_context.hpp"
#include "vantorel/runtime_context/context_epoch.hpp"

namespace vantorel::pybind {

// The requirements and the receipt data are bound as editable structs, while the receipt itself is
// read-only. No constructor is bound, so Python obtains a receipt only from create or parse, each
// given the epoch and the input and output artifacts.
void register_transform_records(py::module_& m) {
  py::class_<RuntimeContextRequirements>(m, "RuntimeContextRequirements")
      .def(py::init<>())
      .def_readwrite("required_artifact_ids", &RuntimeContextRequirements::required_artifact_ids)
      .def_readwrite("required_skill_artifact_ids", &RuntimeContextRequirements::required_skill_artifact_ids);

  using Data = ContextTransformReceiptData;
  // This is the editable input that create takes; its fields mirror the receipt's read-only
  // properties of the same names.
  py::class_<Data>(m, "ContextTransformReceiptData")
      .def(py::init<>())
      .def_readwrite("source_context_epoch_id", &Data::source_context_epoch_id)
      .def_readwrite("transformer_identity", &Data::transformer_identity)
      .def_readwrite("input_artifact_ids", &Data::input_artifact_ids)
      .def_readwrite("output_artifact_ids", &Data::output_artifact_ids)
      .def_readwrite("preserved_required_artifact_ids", &Data::preserved_required_artifact_ids);

  using Receipt = ContextTransformReceipt;
  using Artifacts = std::vector<ContextArtifact>;
  py::class_<Receipt> cls(m, "ContextTransformReceipt");
  // With the artifact vectors taken by const reference, pybind's stl conversion builds a fresh
  // std::vector from each Python list for the duration of the call.
  cls.def_static("create",
                 [](const Data& data, const ContextEpoch& epoch, const Artifacts& inputs, const Artifacts& outputs) {
                   return Receipt::create(data, epoch, inputs, outputs);
                 })
      .def_static("parse",
                  [](std::string_view text, const ContextEpoch& epoch, const Artifacts& inputs,
                     const Artifacts& outputs) { return Receipt::parse(text, epoch, inputs, outputs); })
      .def_property_readonly("source_context_epoch_id", &Receipt::source_context_epoch_id)
      .def_property_readonly("transformer_identity", &Receipt::transformer_identity)
      .def_property_readonly("input_artifact_ids", &Receipt::input_artifact_ids)
      .def_property_readonly("output_artifact_ids", &Receipt::output_artifact_ids)
      .def_property_readonly("preserved_required_artifact_ids", &Receipt::preserved_required_artifact_ids);
  // id and serialize_canonical come from the shared helper, as they do on the other runtime
  // records.
  bind_record_identity<Receipt>(cls);

  // This is bound through a void lambda, so Python gets None back when the check passes. An
  // exception thrown by the check propagates to the Python caller.
  m.def("validate_context_transform_receipt",
        [](const Receipt& receipt, const ContextEpoch& epoch, const Artifacts& inputs, const Artifacts& outputs) {
          validate_context_transform_receipt(receipt, epoch, inputs, outputs);
        });
}

}  // namespace vantorel::pybind
