#include "engine/async/async.hpp"
#include "engine/engine.hpp"
#include "engine/engine_gil.hpp"
#include "engine/registries.hpp"
#include "engine/tools/tools.hpp"
#include "module/module.hpp"

namespace vantorel::pybind {

void init_graph(py::module_& m) {
  init_engine_errors(m);  // first: translators registered later are tried before it
  init_export_schema(m);
  init_async_functions(m);
  init_run_config_records(m);
  init_tool_gate_types(m);
  init_run_result(m);
  init_checkpoint_records(m);
  init_checkpoint_stores(m);
  init_tool_policies(m);
  init_graph_engine(m);
  init_python_registries(m);
  init_interpreter_exit(m);
}

}  // namespace vantorel::pybind
