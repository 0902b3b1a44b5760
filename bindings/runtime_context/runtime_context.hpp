#pragma once
// Registration helpers of the runtime-context bindings, called by init_runtime_context in the
// order their names must appear in the module.

#include <pybind11/pybind11.h>

namespace vantorel::pybind {

namespace py = ::pybind11;

void register_runtime_enums(py::module_& m);
void register_context_records(py::module_& m);    // history records, artifacts, epochs, assembly receipts
void register_context_stores(py::module_& m);     // feed, head, range and the context stores
void register_transform_records(py::module_& m);  // requirements, transform receipts, their validation
void register_turn_assembler(py::module_& m);     // ContextBudgetBlocked, RuntimeTurnAssembler
void register_dispatch_receipts(py::module_& m);
void register_dispatch_stores(py::module_& m);
void register_controlled_dispatch(py::module_& m);  // ControlledProvider, controller, strict profile

// The identity members every runtime record ends with: `id` and `serialize_canonical()`.
template <typename Record, typename Class>
void bind_record_identity(Class& cls) {
  cls.def_property_readonly("id", [](const Record& record) { return record.id(); });
  cls.def("serialize_canonical", [](const Record& record) { return record.serialize_canonical(); });
}

}  // namespace vantorel::pybind
