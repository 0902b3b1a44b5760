#pragma once
// Turns a graph definition (the topology format) into a CompiledGraph, checks compiled graphs,
// and upgrades legacy definitions.
//
// All operations are static and keep no state. compile() builds every node on the calling
// thread, by the node factories registered for their types; callers that hold a lock a factory
// may need (the Python bindings hold the GIL) therefore never wait on another thread.

#include <stdexcept>
#include <string>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/compiled_graph.hpp"
#include "vantorel/graph/diagnostic.hpp"
#include "vantorel/graph/types.hpp"

namespace vantorel::graph {

// Thrown by compile_checked() for a definition with errors; what() is the report's summary.
class GraphDefinitionError : public std::runtime_error {
 public:
  explicit GraphDefinitionError(ValidationReport report);
  const ValidationReport& report() const noexcept { return report_; }

 private:
  ValidationReport report_;
};

class GraphCompiler {
 public:
  // Compiles whatever can be compiled. Problems in the definition do not throw: they are kept
  // in CompiledGraph::diagnostics (nodes of unknown types are not built) for the validator to
  // report. Throws only what a node factory throws.
  static CompiledGraph compile(const json& definition, const NodeContext& context);

  // compile() followed by GraphValidator::validate(); throws GraphDefinitionError when the
  // report has errors. Warnings do not stop compilation.
  static CompiledGraph compile_checked(const json& definition, const NodeContext& context);

  // A definition in the current schema made from a legacy one (node lists, edge pairs, entry
  // and finish points). Nothing is dropped: fields with no place in the current schema are kept
  // as "x-upgraded-<field>" annotations beside where they stood. A current definition comes
  // back unchanged. Throws std::invalid_argument when `definition` is not a JSON object.
  static json upgrade_to_latest(const json& definition);
};

class GraphValidator {
 public:
  // The compiler's diagnostics followed by the checks of the graph as a whole: dangling edges,
  // unreachable nodes, dead barriers, a graph nothing enters.
  static ValidationReport validate(const CompiledGraph& compiled);
};

}  // namespace vantorel::graph
