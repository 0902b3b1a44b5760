#include "engine/async/async.hpp"
#include "engine/async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/engine_gil.hpp"
#include "engine/registries.hpp"
#include "engine/tools/tools.hpp"
#include "llm/provider_threads.hpp"
#include "module/module.hpp"

namespace vantorel::pybind {

namespace {

// The engine's threads go on after the exit step, and outlive the interpreter; from here on
// they take no new work, so none of them enters Python or the engine's exit-time teardown anew.
void stop_pools_at_exit() {
  stop_provider_threads_at_exit();
  stop_tool_threads_at_exit();
  AsyncRuntime::stop_at_exit();
}

}  // namespace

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

void init_exit_steps(py::module_&) { add_exit_step(&stop_pools_at_exit); }

}  // namespace vantorel::pybind
