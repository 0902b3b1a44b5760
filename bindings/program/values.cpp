// The authoring manifest, the program enumerations, run budgets, usage and program sources.

#include "convert/json.hpp"
#include "program/program.hpp"
#include "vantorel/program/compiler.hpp"
#include "vantorel/program/source.hpp"

namespace vantorel::pybind {

namespace {

using program::ProgramSource;
using program::ProgramUsage;
using program::RunBudget;

// These enums serve as property types and argument defaults for the other program classes.
void register_enums(py::module_& m) {
  py::enum_<program::SourceKind>(m, "ProgramSourceKind")
      .value("CanonicalJson", program::SourceKind::CanonicalJson)
      .value("CppBuilder", program::SourceKind::CppBuilder)
      .value("JavaScript", program::SourceKind::JavaScript);
  py::enum_<program::ExecutionGuarantee>(m, "ExecutionGuarantee")
      .value("Strict", program::ExecutionGuarantee::Strict)
      .value("Recorded", program::ExecutionGuarantee::Recorded)
      .value("Unmanaged", program::ExecutionGuarantee::Unmanaged);
  py::enum_<program::ProgramTerminalStatus>(m, "ProgramTerminalStatus")
      .value("Completed", program::ProgramTerminalStatus::Completed)
      .value("Interrupted", program::ProgramTerminalStatus::Interrupted)
      .value("Cancelled", program::ProgramTerminalStatus::Cancelled)
      .value("BudgetExhausted", program::ProgramTerminalStatus::BudgetExhausted)
      .value("TimedOut", program::ProgramTerminalStatus::TimedOut)
      .value("Failed", program::ProgramTerminalStatus::Failed)
      .value("AmbiguousEffect", program::ProgramTerminalStatus::AmbiguousEffect)
      .value("CheckpointIncompatible", program::ProgramTerminalStatus::CheckpointIncompatible);
}

// Every field is writable, and the host methods take the budget by value. One budget object can
// therefore be edited and reused between calls without affecting a run already started.
void register_budget(py::module_& m) {
  py::class_<RunBudget>(m, "ProgramRunBudget")
      .def(py::init<>())
      .def_readwrite("wall_time_ms", &RunBudget::wall_time_ms)
      .def_readwrite("model_tokens", &RunBudget::model_tokens)
      .def_readwrite("monetary_microunits", &RunBudget::monetary_microunits)
      .def_readwrite("max_concurrency", &RunBudget::max_concurrency)
      .def_readwrite("max_program_operations", &RunBudget::max_program_operations)
      .def_readwrite("max_core_steps", &RunBudget::max_core_steps)
      .def_readwrite("max_dynamic_compiles", &RunBudget::max_dynamic_compiles)
      .def_readwrite("max_child_depth", &RunBudget::max_child_depth)
      .def_readwrite("max_total_children", &RunBudget::max_total_children);
}

// Read-only, because usage reaches Python only as a copy taken from a ProgramResult.
void register_usage(py::module_& m) {
  py::class_<ProgramUsage>(m, "ProgramUsage")
      .def_readonly("wall_time_ms", &ProgramUsage::wall_time_ms)
      .def_readonly("model_tokens", &ProgramUsage::model_tokens)
      .def_readonly("monetary_microunits", &ProgramUsage::monetary_microunits)
      .def_readonly("program_operations", &ProgramUsage::program_operations)
      .def_readonly("core_steps", &ProgramUsage::core_steps)
      .def_readonly("peak_concurrency", &ProgramUsage::peak_concurrency);
}

// A source is made either from JavaScript text or by parsing text. The document property converts
// the source's JSON on each read.
void register_source(py::module_& m) {
  py::class_<ProgramSource>(m, "ProgramSource")
      .def_static(
          "from_javascript",
          [](std::string source_id, std::string source_text) {
            // Only the id and text come from Python; the three trailing arguments are passed
            // empty.
            return ProgramSource::from_javascript(std::move(source_id), std::move(source_text),
                                                  {}, {}, {});
          },
          py::arg("source_id"), py::arg("source_text"))
      .def_static("parse", [](const std::string& text) { return ProgramSource::parse(text); })
      .def_property_readonly("kind", &ProgramSource::kind)
      .def_property_readonly("source_id", &ProgramSource::source_id)
      .def_property_readonly("source_hash", &ProgramSource::source_hash)
      .def_property_readonly("document",
                             [](const ProgramSource& s) { return json_to_python(s.document()); })
      .def("serialize_canonical", &ProgramSource::serialize_canonical);
}

}  // namespace

void register_program_values(py::module_& m) {
  // The manifest is fetched and converted on every call, so each caller gets a fresh dict.
  m.def(
      "javascript_authoring_capability_manifest",
      [] { return json_to_python(program::javascript_authoring_capability_manifest()); },
      "Return the installed QuickJS graph-builder and command vocabulary.");
  // Enums must be registered before anything that uses them. pybind11 converts a py::arg default,
  // such as ExecutionGuarantee::Strict in registry.cpp, at the moment the method is defined, and
  // that needs the enum already registered. init_program calls this function before
  // register_program_registry for that reason.
  register_enums(m);
  register_budget(m);
  register_usage(m);
  register_source(m);
}

}  // namespace vantorel::pybind
