/*
 * Registers the hook bindings in order: enums, records, definitions, then the runtime factory.
 */
#include "hooks/hooks.hpp"
#include "module/module.hpp"

namespace vantorel::pybind {

void init_hooks(py::module_& m) {
  register_hook_enums(m);
  register_hook_records(m);
  register_hook_definitions(m);
  register_hook_runtime(m);
}

}  // namespace vantorel::pybind
