#include "module/module.hpp"

namespace vantorel::pybind {

void init_graph_types(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
