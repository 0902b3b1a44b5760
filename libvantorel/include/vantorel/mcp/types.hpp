#pragma once
// Values exchanged with an MCP (Model Context Protocol) tool server, and the client's error.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::mcp {

// Protocol failures (JSON-RPC errors, malformed answers) and transport failures (the server
// could not be reached, the subprocess ended, a request timed out).
class MCPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MCPClientConfig {
  std::chrono::milliseconds request_timeout{30000};
  // Sent with every HTTP request.
  HeaderList headers;
  // When set, called before every HTTP request; its headers are sent after the static ones, so
  // short-lived credentials can be refreshed per request.
  std::function<HeaderList()> header_provider;
};

struct InitializeResult {
  std::string protocol_version;
  json capabilities;
  json server_info;
  std::string instructions;
  json raw;
};

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  json icons;
  json input_schema;
  json output_schema;
  json annotations;
  json execution;
  json meta;
  json raw;
};

struct ListToolsPage {
  std::vector<ToolDefinition> tools;
  std::optional<std::string> next_cursor;
  json meta;
  json raw;
};

struct CallToolResult {
  json content = json::array();
  json structured_content = nullptr;
  bool is_error = false;
  json meta = json::object();
  json raw = json::object();
};

// Readers of the server's JSON-RPC results. Each throws MCPError naming what is malformed.
InitializeResult parse_initialize_result(const json& result);
ToolDefinition parse_tool_definition(const json& tool);
ListToolsPage parse_list_tools_page(const json& result);
CallToolResult parse_call_tool_result(const json& result);

// The text a model sees for a tool result: the text items of `content` joined by line breaks;
// without text items, the structured content, or else the content itself, as JSON.
std::string result_text(const CallToolResult& result);

}  // namespace vantorel::mcp
