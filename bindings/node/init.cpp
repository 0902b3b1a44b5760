/*
 * Binds the node-authoring classes into m: the views first, then the factory registry.
 */
#include "node/node.hpp"

namespace vantorel::pybind {

void init_node(py::module_& m) {
  init_node_views(m);
  init_node_factory(m);
}

}  // namespace vantorel::pybind
