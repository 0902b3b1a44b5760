/*
 * Creates the a2a submodule under the parent module, then registers the value types before the
 * client that returns them.
 */
#include "a2a/a2a.hpp"
#include "module/module.hpp"
#include "module/submodule.hpp"

namespace vantorel::pybind {

void init_a2a(py::module_& m) {
  py::module_ a2a = create_submodule(
      m, "a2a",
      "Agent-to-Agent protocol — call remote agents via JSON-RPC over Streamable HTTP. AgentCard "
      "discovery, message/send, tasks/get, tasks/cancel. Spec: "
      "https://a2a-protocol.org/latest/specification/");
  register_a2a_values(a2a);
  register_a2a_client(a2a);
}

}  // namespace vantorel::pybind
