#include "module/module.hpp"

namespace vantorel::pybind {

void init_program(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
