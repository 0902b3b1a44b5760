/*
 * Creates the mcp submodule and fills it, first the error class, then the value records, then the
 * client and tool classes.
 */
#include "mcp/mcp.hpp"
#include "module/module.hpp"
#include "module/submodule.hpp"

namespace vantorel::pybind {

void init_mcp(py::module_& m) {
  py::module_ sub = create_submodule(
      m, "mcp",
      "MCP (Model Context Protocol) client — connect to a remote tool server, discover its "
      "catalogue, and hand the tools straight to a graph node.");
  register_mcp_error(sub);
  register_mcp_values(sub);
  register_mcp_client(sub);
}

}  // namespace vantorel::pybind
