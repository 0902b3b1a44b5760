#pragma once
// Registration helpers of the `mcp` submodule, called by init_mcp in order.

#include <pybind11/pybind11.h>

namespace vantorel::pybind {

namespace py = ::pybind11;

void register_mcp_error(py::module_& sub);
void register_mcp_values(py::module_& sub);
void register_mcp_client(py::module_& sub);

}  // namespace vantorel::pybind
