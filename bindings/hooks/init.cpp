#include "module/module.hpp"

namespace vantorel::pybind {

void init_hooks(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
