#pragma once
// Registration functions of the extension module, called by the exec slot in this order. Each
// only registers names; argument and result types are resolved at call time, but keyword
// defaults and base classes must already be registered, which fixes the order.

#include <pybind11/pybind11.h>

namespace vantorel::pybind {

namespace py = ::pybind11;

void init_lists(py::module_& m);
void init_llm(py::module_& m);
void init_graph_types(py::module_& m);
void init_graph(py::module_& m);
void init_node(py::module_& m);
void init_artifacts(py::module_& m);
void init_store(py::module_& m);
void init_hooks(py::module_& m);
void init_runtime_context(py::module_& m);
void init_program(py::module_& m);
void init_a2a(py::module_& m);
void init_mcp(py::module_& m);
// Last: the exit steps added before it (stopping program runs) may still need the pools it stops.
void init_exit_steps(py::module_& m);

}  // namespace vantorel::pybind
