/*
 * Registers the MCP records as Python classes: the client config can be built and changed from
 * Python, while the result records are read-only and are produced by the client. pybind11/chrono
 * lets request_timeout be read and set as a datetime.timedelta. Each JSON field is converted to a
 * new Python object on every read, so edits to the returned value never reach the record.
 */
#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include "convert/json.hpp"
#include "mcp/mcp.hpp"
#include "vantorel/mcp/types.hpp"

namespace vantorel::pybind {

namespace {

using namespace vantorel::mcp;

// Builds a getter from a pointer to a JSON member; for example, json_getter(&CallToolResult::meta)
// returns json_to_python(r.meta) for a record r.
template <class Record>
auto json_getter(vantorel::json Record::*member) {
  return [member](const Record& record) { return json_to_python(record.*member); };
}

}  // namespace

void register_mcp_values(py::module_& sub) {
  py::class_<MCPClientConfig>(sub, "MCPClientConfig")
      .def(py::init<>())
      .def_property(
          "request_timeout",
          [](const MCPClientConfig& config) { return config.request_timeout; },
          [](MCPClientConfig& config, std::chrono::milliseconds value) {
            config.request_timeout = value;
          })
      .def_property(
          "headers", [](const MCPClientConfig& config) { return config.headers; },
          [](MCPClientConfig& config, HeaderList headers) { config.headers = std::move(headers); },
          "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need "
          "per-request refresh.");

  // No constructor is bound, so Python cannot create these records itself and only receives them
  // from the client.
  py::class_<InitializeResult>(sub, "InitializeResult")
      .def_property_readonly("protocol_version",
                             [](const InitializeResult& r) { return r.protocol_version; })
      .def_property_readonly("instructions",
                             [](const InitializeResult& r) { return r.instructions; })
      .def_property_readonly("capabilities", json_getter(&InitializeResult::capabilities))
      .def_property_readonly("server_info", json_getter(&InitializeResult::server_info))
      .def_property_readonly("raw", json_getter(&InitializeResult::raw));

  py::class_<ToolDefinition>(sub, "ToolDefinition")
      .def_property_readonly("name", [](const ToolDefinition& t) { return t.name; })
      .def_property_readonly("title", [](const ToolDefinition& t) { return t.title; })
      .def_property_readonly("description", [](const ToolDefinition& t) { return t.description; })
      .def_property_readonly("icons", json_getter(&ToolDefinition::icons))
      .def_property_readonly("input_schema", json_getter(&ToolDefinition::input_schema))
      .def_property_readonly("output_schema", json_getter(&ToolDefinition::output_schema))
      .def_property_readonly("annotations", json_getter(&ToolDefinition::annotations))
      .def_property_readonly("execution", json_getter(&ToolDefinition::execution))
      .def_property_readonly("meta", json_getter(&ToolDefinition::meta))
      .def_property_readonly("raw", json_getter(&ToolDefinition::raw));

  py::class_<ListToolsPage>(sub, "ListToolsPage")
      .def_property_readonly("tools",
                             [](py::object self) {
                               auto& page = self.cast<ListToolsPage&>();
                               py::list out;
                               for (auto& tool : page.tools) {
                                 // Each ToolDefinition is handed out as a view into page.tools,
                                 // not a copy, and keeps the page alive for as long as it is held.
                                 out.append(py::cast(&tool, py::return_value_policy::reference_internal, self));
                               }
                               return out;
                             })
      .def_property_readonly("next_cursor",
                             [](const ListToolsPage& p) { return p.next_cursor; })
      .def_property_readonly("meta", json_getter(&ListToolsPage::meta))
      .def_property_readonly("raw", json_getter(&ListToolsPage::raw));

  // The is_error getter returns a copy of the record's is_error value, and the JSON fields go
  // through json_getter.
  py::class_<CallToolResult>(sub, "CallToolResult")
      .def_property_readonly("is_error", [](const CallToolResult& r) { return r.is_error; })
      .def_property_readonly("content", json_getter(&CallToolResult::content))
      .def_property_readonly("structured_content",
                             json_getter(&CallToolResult::structured_content))
      .def_property_readonly("meta", json_getter(&CallToolResult::meta))
      .def_property_readonly("raw", json_getter(&CallToolResult::raw));
}

}  // namespace vantorel::pybind
