#pragma once
// Findings of the graph compiler and validator. The codes form a stable catalogue (documented
// with the topology format); tools may match on them.

#include <string>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::graph {

struct Diagnostic {
  std::string code;      // catalogue code, "E1" ...
  std::string severity;  // "error" or "warning"
  std::string path;      // where in the definition, e.g. "$.nodes.agent.config.model"
  std::string message;   // self-contained: what is wrong and how to fix it
  json witness;          // the offending part of the definition itself
  std::string rule;      // short name of the code, e.g. "dangling-edge"
};

struct ValidationReport {
  std::vector<Diagnostic> diagnostics;  // in the order found

  bool has_errors() const;
  // Pointers into `diagnostics`, valid while the report lives and is not changed.
  std::vector<const Diagnostic*> errors() const;
  std::vector<const Diagnostic*> warnings() const;
  // One line per diagnostic ("error E3 $.edges[0].to: ..."), or a line saying the graph is
  // clean.
  std::string summary() const;
};

}  // namespace vantorel::graph
