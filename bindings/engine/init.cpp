#include "module/module.hpp"

namespace vantorel::pybind {

void init_graph(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
