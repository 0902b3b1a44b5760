/*
 * Fills the store module: first the topology schema version constant, then the long-term store
 * bindings, then the validation bindings.
 */
#include "store/store.hpp"

#include "vantorel/graph/compiled_graph.hpp"

namespace vantorel::pybind {

void init_store(py::module_& m) {
  m.attr("TOPOLOGY_SCHEMA_VERSION") = py::int_(graph::kTopologySchemaVersion);
  init_long_term_store(m);
  init_validation(m);
}

}  // namespace vantorel::pybind
