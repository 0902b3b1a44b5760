#include "module/module.hpp"

namespace vantorel::pybind {

void init_artifacts(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
