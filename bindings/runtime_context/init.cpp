#include "module/module.hpp"

namespace vantorel::pybind {

void init_runtime_context(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
