/*
 * Answers questions about a validation report by scanning its diagnostics by their severity
 * string.
 */
#include "vantorel/graph/diagnostic.hpp"

namespace vantorel::graph {

bool ValidationReport::has_errors() const {
  for (const Diagnostic& d : diagnostics) {
    if (d.severity == "error") return true;
  }
  return false;
}

// The pointers point into diagnostics and stay valid only while that vector is not changed.
std::vector<const Diagnostic*> ValidationReport::errors() const {
  std::vector<const Diagnostic*> out;
  for (const Diagnostic& d : diagnostics) {
    if (d.severity == "error") out.push_back(&d);
  }
  return out;
}

std::vector<const Diagnostic*> ValidationReport::warnings() const {
  std::vector<const Diagnostic*> out;
  for (const Diagnostic& d : diagnostics) {
    if (d.severity == "warning") out.push_back(&d);
  }
  return out;
}

std::string ValidationReport::summary() const {
  if (diagnostics.empty()) return "graph definition is clean: no errors, no warnings\n";
  std::size_t errors = 0;
  // Any severity other than "error" counts as a warning here, though warnings() returns only those
  // marked "warning"; e.g. 2 errors and 1 warning give "2 error(s), 1 warning(s)" and one line
  // each.
  for (const Diagnostic& d : diagnostics) errors += d.severity == "error";
  std::string out = std::to_string(errors) + " error(s), " +
                    std::to_string(diagnostics.size() - errors) + " warning(s)\n";
  for (const Diagnostic& d : diagnostics) {
    out += d.severity + " " + d.code + " " + d.path + ": " + d.message + "\n";
  }
  return out;
}

}  // namespace vantorel::graph
