#include "module/module.hpp"
#include "module/submodule.hpp"

namespace vantorel::pybind {

void init_a2a(py::module_& m) {
  create_submodule(m, "a2a", "Client for remote agents that speak the A2A protocol.");
}

}  // namespace vantorel::pybind
