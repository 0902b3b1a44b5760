// Graph validation: check a definition before compiling an engine from it, and upgrade legacy
// definitions.

#include "convert/json.hpp"
#include "store/store.hpp"
#include "vantorel/graph/compiler.hpp"

namespace vantorel::pybind {

namespace {

using graph::Diagnostic;
using graph::ValidationReport;

// Copies every found Diagnostic into a vector, then moves each one into its own Python object. The
// returned list owns its diagnostics and stays valid after the report is gone, unlike the
// references handed out by the diagnostics property.
py::list copies(const std::vector<const Diagnostic*>& found) {
  std::vector<Diagnostic> values;
  values.reserve(found.size());
  for (const Diagnostic* d : found) values.push_back(*d);
  py::list out;
  for (Diagnostic& d : values) out.append(py::cast(std::move(d)));
  return out;
}

void bind_diagnostic(py::module_& m) {
  // No constructor is bound, so Python gets a Diagnostic only from a report. Every property
  // returns a copy of its field, and witness is converted from json anew on each read.
  py::class_<Diagnostic>(m, "Diagnostic", "One thing the validator found.")
      .def_property_readonly(
          "code", [](const Diagnostic& d) { return d.code; },
          "Catalog code, E3..E11 \xE2\x80\x94 see docs/dsl \xC2\xA7" "5.")
      .def_property_readonly(
          "severity", [](const Diagnostic& d) { return d.severity; }, "\"error\" | \"warning\"")
      .def_property_readonly(
          "path", [](const Diagnostic& d) { return d.path; },
          "Where in the definition, JSON-path-ish.")
      .def_property_readonly(
          "message", [](const Diagnostic& d) { return d.message; },
          "Human-readable and self-contained.")
      .def_property_readonly(
          "witness", [](const Diagnostic& d) { return json_to_python(d.witness); },
          "A machine-readable counterexample \xE2\x80\x94 the thing that is actually wrong, not "
          "a description of it.")
      .def("__repr__", [](const Diagnostic& d) {
        // An error with code E3 at path p and message m prints as <error E3 p: m>.
        return "<" + d.severity + " " + d.code + " " + d.path + ": " + d.message + ">";
      });
}

void bind_report(py::module_& m) {
  py::class_<ValidationReport>(m, "ValidationReport",
                               "What the validator found. Errors will make compile() throw; "
                               "warnings will not, and are worth reading anyway.")
      .def("has_errors", &ValidationReport::has_errors)
      .def_property_readonly("diagnostics",
                             [](py::object self) {
                               // self is taken as py::object so each diagnostic can be tied to it.
                               // reference_internal keeps the report alive while any returned
                               // element lives, and the elements point into report.diagnostics
                               // rather than being copies.
                               auto& report = self.cast<ValidationReport&>();
                               py::list out;
                               for (Diagnostic& d : report.diagnostics) {
                                 out.append(py::cast(
                                     &d, py::return_value_policy::reference_internal, self));
                               }
                               return out;
                             })
      .def(
          "errors", [](const ValidationReport& r) { return copies(r.errors()); },
          "The diagnostics that are errors.")
      .def("warnings", [](const ValidationReport& r) { return copies(r.warnings()); })
      .def("summary", &ValidationReport::summary, "Every diagnostic, as one block of text.")
      .def(
          "__bool__", [](const ValidationReport& r) { return !r.has_errors(); },
          "True when the graph is clean, so ``if not validate(defn): ...`` reads the way you "
          "would say it.");
}

// Compiles the definition with a default NodeContext and validates the compiled graph. The json
// sits in its own block so it is freed as soon as compile has finished with it.
ValidationReport validate(py::object definition) {
  const graph::NodeContext context;
  graph::CompiledGraph compiled;
  {
    const vantorel::json json = python_to_json(definition);
    compiled = graph::GraphCompiler::compile(json, context);
  }
  ValidationReport report = graph::GraphValidator::validate(compiled);
  // The nodes go here, with the GIL held: Python nodes drop their objects under it.
  compiled = graph::CompiledGraph();
  return report;
}

}  // namespace

void init_validation(py::module_& m) {
  bind_diagnostic(m);
  bind_report(m);
  m.def("validate", &validate, py::arg("definition"),
        "Check a graph definition and hand back the report \xE2\x80\x94 dangling edges, "
        "unreachable nodes, dead barriers \xE2\x80\x94 instead of finding out when compile() "
        "throws.\n"
        "\n"
        "    report = vt.validate(definition)\n"
        "    if report.has_errors():\n"
        "        print(report.summary())\n");
  m.def(
      "upgrade_topology",
      [](py::object definition) {
        // Converts the Python definition to json, upgrades it, and converts the result into a new
        // Python object, which is what the caller gets back.
        return json_to_python(graph::GraphCompiler::upgrade_to_latest(python_to_json(definition)));
      },
      py::arg("definition"),
      "Return a lossless strict-schema upgrade of a legacy graph definition. Ignored legacy "
      "fields are preserved as x-upgraded-* annotations.");
}

}  // namespace vantorel::pybind
