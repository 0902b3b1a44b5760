#include "module/module.hpp"
#include "module/submodule.hpp"

namespace vantorel::pybind {

void init_mcp(py::module_& m) {
  create_submodule(m, "mcp", "Client for Model Context Protocol tool servers.");
}

}  // namespace vantorel::pybind
