#include "module/module.hpp"

namespace vantorel::pybind {

void init_store(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
