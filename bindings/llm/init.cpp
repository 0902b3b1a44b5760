/*
 * Registers the LLM bindings, with Provider and Tool ahead of the ready-made providers derived
 * from Provider.
 */
#include "llm/builtin_providers.hpp"
#include "llm/llm.hpp"
#include "module/module.hpp"

namespace vantorel::pybind {

void init_llm(py::module_& m) {
  register_llm_values(m);
  register_provider(m);
  register_callback_thread_provider(m);
  register_tool(m);
  register_builtin_providers(m);
}

}  // namespace vantorel::pybind
