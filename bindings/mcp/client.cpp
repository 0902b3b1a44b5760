/*
 * Binds an MCP client and the tools it discovers as Python classes. Each method turns its Python
 * arguments into JSON, waits on the client's asynchronous call through wait_cancellably, and turns
 * the result back into Python. Both the client and every tool handed out are destroyed through
 * DropWithoutGil, so whichever of them is dropped last can wait for a stdio server to end without
 * holding the GIL.
 */
#include <pybind11/stl.h>

#include "convert/json.hpp"
#include "engine/engine_gil.hpp"
#include "engine/interruptible_wait.hpp"
#include "mcp/mcp.hpp"
#include "vantorel/mcp/client.hpp"

namespace vantorel::pybind {

namespace {

using namespace vantorel::mcp;

constexpr const char* kToolDoc =
    "A tool living on an MCP server. Produced by MCPClient.get_tools(); you do not construct "
    "these yourself.\n\nIt is a C++ AsyncTool — it genuinely suspends. Graph dispatch keeps "
    "repeated calls to one tool name conservative by default; after the host marks a server-safe "
    "tool Reentrant through ToolExecutionPolicyRegistry, HTTP requests and stdio JSON-RPC IDs can "
    "overlap when the server supports concurrency.";

constexpr const char* kClientDoc =
    "Client for an MCP server.\n\nTwo transports:\n\n"
    "  MCPClient(\"http://localhost:8000/mcp\")    # HTTP\n"
    "  MCPClient([\"python\", \"server.py\"])        # stdio, spawns a subprocess\n\n"
    "The subprocess is terminated when the last reference to the session is dropped — which is "
    "the client, or any tool it produced.";

// Passing None sends an empty JSON object (`{}`), not null; any other value goes through
// python_to_json.
vantorel::json arguments_json(const py::object& arguments) {
  return arguments.is_none() ? vantorel::json::object() : python_to_json(arguments);
}

// A stdio client's last reference waits for its server to end (up to the guard's grace
// periods); without the GIL, so that other threads go on meanwhile. Once the interpreter is
// exiting the GIL is kept: a thread that gave it up then could not take it back.
struct DropWithoutGil {
  template <typename T>
  void operator()(T* object) const {
    // Ownership is taken first, so the object is deleted on every path. On the early return that
    // happens as `owned` leaves scope, with the GIL state left as it is.
    std::unique_ptr<T> owned(object);
    if (PyGILState_Check() == 0 || !python_usable()) return;
    ReleasedGil released;
    // The reset happens while `released` is still alive, that is, without the GIL; `released` is
    // destroyed only afterwards.
    owned.reset();
  }
};

using ClientHolder = std::unique_ptr<MCPClient, DropWithoutGil>;

}  // namespace

void register_mcp_client(py::module_& sub) {
  // Registered with vantorel::Tool as base and a shared_ptr holder, so a tool can go anywhere a
  // Tool is accepted and can outlive the client object.
  py::class_<MCPTool, vantorel::Tool, std::shared_ptr<MCPTool>>(sub, "MCPTool", kToolDoc)
      .def("get_name", [](const MCPTool& tool) { return tool.get_name(); })
      .def(
          "get_definition", [](const MCPTool& tool) { return tool.get_definition(); },
          "The ChatTool the model sees: name, description, parameter schema.")
      .def("get_mcp_definition", &MCPTool::get_mcp_definition,
           py::return_value_policy::reference_internal,
           "The complete MCP tool definition, including output schema and metadata.")
      .def(
          "execute_result",
          [](MCPTool& tool, const py::object& arguments) {
            // The arguments are converted before the wait starts, and the lambda moves them into
            // the asynchronous call.
            vantorel::json args = arguments_json(arguments);
            return wait_cancellably([&](auto token) { return tool.execute_result_async(std::move(args), token); });
          },
          py::arg("arguments") = py::none(),
          "Execute directly and preserve structured, non-text, error, and metadata fields.");

  py::class_<MCPClient, ClientHolder>(sub, "MCPClient", kClientDoc)
      .def(py::init([](const std::string& server_url) { return ClientHolder(std::make_unique<MCPClient>(server_url).release()); }),
           py::arg("server_url"), "HTTP transport. Tool calls made through this server overlap.")
      .def(py::init([](const std::string& server_url, const MCPClientConfig& config) {
             // The Python config is copied and the copy is moved into the client, so the caller's
             // MCPClientConfig object stays unchanged.
             MCPClientConfig copy = config;
             return ClientHolder(std::make_unique<MCPClient>(server_url, std::move(copy)).release());
           }),
           py::arg("server_url"), py::arg("config"))
      .def(py::init([](std::vector<std::string> argv) {
             return ClientHolder(std::make_unique<MCPClient>(std::move(argv)).release());
           }),
           py::arg("argv"),
           "stdio transport: spawn a subprocess and speak JSON-RPC over its pipes. argv[0] is "
           "resolved via PATH.\n\nRequests are correlated by JSON-RPC id, so calls overlap when "
           "the subprocess handles requests concurrently.")
      .def(
          "initialize",
          [](MCPClient& client, std::string client_name) {
            return wait_cancellably(
                [&](auto token) { return client.initialize_async(std::move(client_name), token); });
          },
          py::arg("client_name") = "vantorel",
          "Perform the MCP handshake once. Repeated calls are idempotent; protocol and transport "
           "failures raise.")
      .def("is_initialized", &MCPClient::is_initialized)
      .def("get_initialize_result", &MCPClient::get_initialize_result,
           "Return negotiated protocol, capabilities, server info, and instructions.")
      .def(
          "list_tools",
          [](MCPClient& client, std::optional<std::string> cursor) {
            // A cursor of None reaches the call as an empty std::optional.
            return wait_cancellably([&](auto token) { return client.list_tools_async(std::move(cursor), token); });
          },
          py::arg("cursor") = py::none(), "Fetch one tools/list page using an opaque cursor.")
      .def(
          "get_tool_definitions",
          [](MCPClient& client) {
            return wait_cancellably([&](auto token) { return client.get_tool_definitions_async(token); });
          },
          "Fetch every tools/list page and preserve complete MCP metadata.")
      .def(
          "get_tools",
          [](MCPClient& client) {
            // Each entry that is an MCPTool is released from its unique_ptr and immediately taken
            // over by a shared_ptr with DropWithoutGil, so at every point it has exactly one
            // owner. Entries of any other type are skipped and stay owned by `tools`.
            std::vector<std::unique_ptr<vantorel::Tool>> tools =
                wait_cancellably([&](auto token) { return client.get_tools_async(token); });
            py::list out;
            for (auto& entry : tools) {
              auto* tool = dynamic_cast<MCPTool*>(entry.get());
              if (tool == nullptr) continue;
              entry.release();
              // A tool may hold the client's connection last.
              out.append(py::cast(std::shared_ptr<MCPTool>(tool, DropWithoutGil{})));
            }
            // This destroys the skipped entries and the emptied pointers.
            tools.clear();
            return out;
          },
          "Discover the server's tools. Pass the result straight to NodeContext(tools=[...]) — "
          "mixing them with your own Python tools is fine. Graph dispatch serializes one named "
          "tool by default; use ToolExecutionPolicyRegistry only when the server supports "
          "concurrent calls.")
      .def(
          "call_tool",
          [](MCPClient& client, const std::string& name, const py::object& arguments) {
            // call_tool and call_tool_result send the same request; they differ only in how the
            // response is returned.
            vantorel::json args = arguments_json(arguments);
            vantorel::json result =
                wait_cancellably([&](auto token) { return client.call_tool_async(name, std::move(args), token); });
            // Here the raw JSON response is returned as plain Python values.
            return json_to_python(result);
          },
          py::arg("name"), py::arg("arguments") = py::none(),
          "Call a tool by name, outside any graph. Returns the server's raw response — the MCP "
          "content envelope, {\"content\": [{\"type\": \"text\", \"text\": ...}]}.")
      .def(
          "call_tool_result",
          [](MCPClient& client, const std::string& name, const py::object& arguments) {
            vantorel::json args = arguments_json(arguments);
            vantorel::json result =
                wait_cancellably([&](auto token) { return client.call_tool_async(name, std::move(args), token); });
            // Here the response is parsed into a CallToolResult, so an isError tool result comes
            // back as data rather than as an exception.
            return parse_call_tool_result(result);
          },
          py::arg("name"), py::arg("arguments") = py::none(),
          "Call a tool and preserve all MCP result fields. Tool-level isError remains data; "
          "JSON-RPC failures raise MCPError.");
}

}  // namespace vantorel::pybind
