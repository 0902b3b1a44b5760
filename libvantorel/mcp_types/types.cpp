/*
 * Turns the JSON results an MCP server sends for initialize, tools/list and tools/call into typed
 * structs, and throws MCPError when a required member is missing or has the wrong JSON type. The
 * anonymous helpers hold the shared checks: require_object rejects non-objects, text_member reads
 * optional strings and member_or copies a member or a default. Each parser also keeps its whole
 * input in raw. result_text then flattens a parsed tool call into one string.
 */
#include "vantorel/mcp/types.hpp"

namespace vantorel::mcp {
namespace {

// An absent or null member gives an empty string, so callers cannot tell it from a real "". Only a
// present non-string member throws.
std::string text_member(const json& object, const char* key, const char* what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw MCPError(std::string("MCP server sent a ") + what + " whose \"" + key +
                   "\" is not a string");
  }
  return it->get<std::string>();
}

json member_or(const json& object, const char* key, json fallback) {
  auto it = object.find(key);
  // A member that is present but null is copied as null; the fallback is used only when the key is
  // absent.
  return it == object.end() ? std::move(fallback) : *it;
}

void require_object(const json& value, const char* what) {
  if (!value.is_object()) {
    throw MCPError(std::string("MCP server sent a ") + what + " that is not a JSON object");
  }
}

}  // namespace

InitializeResult parse_initialize_result(const json& result) {
  require_object(result, "initialize result");
  InitializeResult out;
  out.protocol_version = text_member(result, "protocolVersion", "initialize result");
  // This catches an absent or null protocolVersion and also an explicit "".
  if (out.protocol_version.empty()) {
    throw MCPError("MCP server's initialize result has no protocolVersion");
  }
  out.capabilities = member_or(result, "capabilities", json::object());
  out.server_info = member_or(result, "serverInfo", json::object());
  out.instructions = text_member(result, "instructions", "initialize result");
  out.raw = result;
  return out;
}

ToolDefinition parse_tool_definition(const json& tool) {
  require_object(tool, "tool definition");
  ToolDefinition out;
  out.name = text_member(tool, "name", "tool definition");
  if (out.name.empty()) throw MCPError("MCP server listed a tool without a name");
  out.title = text_member(tool, "title", "tool definition");
  out.description = text_member(tool, "description", "tool definition");
  out.icons = member_or(tool, "icons", nullptr);
  // A tool without inputSchema is treated as taking an object, {"type":"object"}.
  out.input_schema = member_or(tool, "inputSchema", json{{"type", "object"}});
  out.output_schema = member_or(tool, "outputSchema", nullptr);
  out.annotations = member_or(tool, "annotations", nullptr);
  out.execution = member_or(tool, "execution", nullptr);
  out.meta = member_or(tool, "_meta", nullptr);
  out.raw = tool;
  return out;
}

ListToolsPage parse_list_tools_page(const json& result) {
  require_object(result, "tools/list result");
  ListToolsPage out;
  auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) {
    throw MCPError("MCP server's tools/list result has no \"tools\" array");
  }
  // One malformed tool throws, so the whole page fails rather than dropping that tool.
  for (const auto& tool : *tools) out.tools.push_back(parse_tool_definition(tool));
  auto cursor = result.find("nextCursor");
  if (cursor != result.end() && !cursor->is_null()) {
    if (!cursor->is_string()) throw MCPError("MCP server sent a nextCursor that is not a string");
    out.next_cursor = cursor->get<std::string>();
  }
  out.meta = member_or(result, "_meta", nullptr);
  out.raw = result;
  return out;
}

CallToolResult parse_call_tool_result(const json& result) {
  require_object(result, "tools/call result");
  CallToolResult out;
  out.content = member_or(result, "content", json::array());
  if (!out.content.is_array()) {
    throw MCPError("MCP server's tools/call result has a \"content\" that is not an array");
  }
  out.structured_content = member_or(result, "structuredContent", nullptr);
  auto is_error = result.find("isError");
  // An isError that is absent or not a boolean (for example the string "true") counts as false.
  out.is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
  // Unlike the other parsers, this defaults _meta to an empty object, not null.
  out.meta = member_or(result, "_meta", json::object());
  out.raw = result;
  return out;
}

std::string result_text(const CallToolResult& result) {
  std::string text;
  bool any = false;
  for (const auto& item : result.content) {
    // Items that are not objects, have a type other than "text" or have no type are skipped.
    if (!item.is_object() || item.value("type", "") != "text") continue;
    auto it = item.find("text");
    if (it == item.end() || !it->is_string()) continue;
    // The texts are joined by newlines: text items "a" and "b" give "a\nb".
    if (any) text += '\n';
    text += it->get<std::string>();
    any = true;
  }
  if (any) return text;
  // With no usable text item, structuredContent is preferred, then the raw content array, both as
  // JSON text.
  if (!result.structured_content.is_null()) return dump_json(result.structured_content);
  return dump_json(result.content);
}

}  // namespace vantorel::mcp
