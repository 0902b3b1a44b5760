#include "module/module.hpp"

namespace vantorel::pybind {

void init_llm(py::module_& /*m*/) {}

}  // namespace vantorel::pybind
