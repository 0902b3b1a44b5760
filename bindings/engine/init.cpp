#include "engine/engine.hpp"
#include "engine/registries.hpp"
#include "engine/tools/tools.hpp"
#include "module/module.hpp"

namespace vantorel::pybind {

void init_graph(py::module_& m) {
  init_export_schema(m);
  init_checkpoint_records(m);
  init_checkpoint_stores(m);
  init_tool_policies(m);
  init_python_registries(m);
}

}  // namespace vantorel::pybind
