// Compiled program bundles with their sealed definitions and diagnostics.

#include "convert/json.hpp"
#include "program/program.hpp"
#include "vantorel/program/bundle.hpp"

namespace vantorel::pybind {

namespace {

using program::ProgramBundle;

// Builds a new Python list on every read, with one dict per sealed core definition in the bundle's
// order and the definition JSON converted to Python objects. A bundle with none gives an empty
// list. Editing the returned list leaves the bundle unchanged.
py::list sealed_definitions(const ProgramBundle& bundle) {
  py::list out;
  for (const auto& s : bundle.sealed_core_definitions()) {
    py::dict d;
    d["name"] = s.name;
    d["definition_hash"] = s.definition_hash;
    d["definition"] = json_to_python(s.definition);
    out.append(std::move(d));
  }
  return out;
}

// Has the same shape as sealed_definitions: code, message and the witness JSON as Python objects,
// rebuilt on every read.
py::list diagnostics(const ProgramBundle& bundle) {
  py::list out;
  for (const auto& diagnostic : bundle.diagnostics()) {
    py::dict d;
    d["code"] = diagnostic.code;
    d["message"] = diagnostic.message;
    d["witness"] = json_to_python(diagnostic.witness);
    out.append(std::move(d));
  }
  return out;
}

}  // namespace

void register_program_bundle(py::module_& m) {
  // The two list properties go through the converters above instead of exposing the C++ records
  // directly.
  py::class_<ProgramBundle>(m, "ProgramBundle")
      .def_static("parse", [](const std::string& text) { return ProgramBundle::parse(text); })
      .def_property_readonly("id", &ProgramBundle::id)
      .def_property_readonly("source_kind", &ProgramBundle::source_kind)
      .def_property_readonly("source_hash", &ProgramBundle::source_hash)
      .def_property_readonly("execution_guarantee", &ProgramBundle::execution_guarantee)
      .def_property_readonly("sealed_core_definitions", &sealed_definitions)
      .def_property_readonly("diagnostics", &diagnostics)
      .def("serialize_canonical", &ProgramBundle::serialize_canonical);
}

}  // namespace vantorel::pybind
