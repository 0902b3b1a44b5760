#pragma once
// Registration helpers of the a2a submodule, called by init_a2a in order.

#include <pybind11/pybind11.h>

namespace vantorel::pybind {

namespace py = ::pybind11;

void register_a2a_values(py::module_& a2a);
void register_a2a_client(py::module_& a2a);

}  // namespace vantorel::pybind
