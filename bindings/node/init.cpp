#include "module/module.hpp"

namespace vantorel::pybind {

void init_node(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
