#pragma once
// Helpers of the node-authoring bindings, one file per theme.

#include "module/module.hpp"
#include "vantorel/graph/node.hpp"

namespace vantorel::pybind {

// GraphState, NodeResult, CancelToken, RunContext and NodeInput, in that order.
void init_node_views(py::module_& m);

// _python_factories, _register_python_factory_internal and NodeFactory.
void init_node_factory(py::module_& m);

// What a Python node's run(input) returned, as a NodeResult. Throws py::type_error for a result
// of another shape, and error_already_set for Python errors met while iterating it.
graph::NodeResult parse_node_result(py::handle result);

}  // namespace vantorel::pybind
