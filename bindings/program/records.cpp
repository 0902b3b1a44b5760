// Admitted program versions and run results.

#include <pybind11/stl.h>

#include "convert/json.hpp"
#include "program/program.hpp"
#include "vantorel/program/result.hpp"
#include "vantorel/program/version.hpp"

namespace vantorel::pybind {

namespace {

using program::ProgramResult;
using program::ProgramVersion;

// Returns None when the run has no failure. Otherwise it builds a new dict holding code, message,
// operation id, core node, attempts and the witness JSON as Python objects.
py::object failure(const ProgramResult& result) {
  if (!result.failure()) return py::none();
  const auto& f = *result.failure();
  py::dict d;
  d["code"] = f.code;
  d["message"] = f.message;
  d["operation_id"] = f.operation_id;
  d["core_node"] = f.core_node;
  d["attempts"] = f.attempts;
  d["witness"] = json_to_python(f.witness);
  return d;
}

}  // namespace

void register_program_records(py::module_& m) {
  // The Python name owner_scope reads ProgramVersion::ownership_scope.
  py::class_<ProgramVersion>(m, "ProgramVersion")
      .def_static("parse", [](const std::string& text) { return ProgramVersion::parse(text); })
      .def_property_readonly("id", &ProgramVersion::id)
      .def_property_readonly("bundle_id", &ProgramVersion::bundle_id)
      .def_property_readonly("owner_scope", &ProgramVersion::ownership_scope)
      .def_property_readonly("execution_guarantee", &ProgramVersion::execution_guarantee)
      .def("serialize_canonical", &ProgramVersion::serialize_canonical);

  // output is converted from JSON on every read, so each read yields a new Python object. The
  // usage and remaining_budget lambdas return by value, so Python gets copies. Editing the fields
  // of the returned budget, which are writable, changes nothing in the result.
  py::class_<ProgramResult>(m, "ProgramResult")
      .def_static("parse", [](const std::string& text) { return ProgramResult::parse(text); })
      .def_property_readonly("id", &ProgramResult::id)
      .def_property_readonly("status", &ProgramResult::status)
      .def_property_readonly("run_id", &ProgramResult::run_id)
      .def_property_readonly("program_version_id", &ProgramResult::program_version_id)
      .def_property_readonly("output",
                             [](const ProgramResult& r) { return json_to_python(r.output()); })
      .def_property_readonly("usage", [](const ProgramResult& r) { return r.usage(); })
      .def_property_readonly("remaining_budget",
                             [](const ProgramResult& r) { return r.remaining_budget(); })
      .def_property_readonly("execution_trace", &ProgramResult::execution_trace)
      .def_property_readonly("failure", &failure)
      .def("serialize_canonical", &ProgramResult::serialize_canonical);
}

}  // namespace vantorel::pybind
