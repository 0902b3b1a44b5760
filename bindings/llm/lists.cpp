#include "module/module.hpp"

namespace vantorel::pybind {

void init_lists(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
