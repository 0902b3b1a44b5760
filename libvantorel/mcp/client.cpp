#include "vantorel/mcp/client.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <thread>

#include "mcp/session.hpp"

namespace vantorel::mcp {

MCPClient::MCPClient(const std::string& server_url) : MCPClient(server_url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& server_url, MCPClientConfig config) {
  const auto timeout = config.request_timeout;
  session_ = std::make_shared<Session>(make_http_transport(server_url, std::move(config)), timeout);
}

MCPClient::MCPClient(std::vector<std::string> argv)
    : session_(std::make_shared<Session>(make_stdio_transport(std::move(argv)),
                                         MCPClientConfig{}.request_timeout)) {}

MCPClient::~MCPClient() = default;

bool MCPClient::initialize(const std::string& client_name) {
  return session_->initialize(client_name);
}

bool MCPClient::is_initialized() const { return session_->is_initialized(); }

InitializeResult MCPClient::get_initialize_result() const { return session_->initialize_result(); }

ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor) {
  session_->ensure_initialized();
  json params = json::object();
  if (cursor) params["cursor"] = *cursor;
  return parse_list_tools_page(session_->call("tools/list", std::move(params)));
}

std::vector<ToolDefinition> MCPClient::get_tool_definitions() {
  std::vector<ToolDefinition> tools;
  std::optional<std::string> cursor;
  do {
    ListToolsPage page = list_tools(cursor);
    for (auto& tool : page.tools) tools.push_back(std::move(tool));
    if (page.next_cursor && cursor == page.next_cursor) {
      throw MCPError("MCP server repeated the tools/list cursor '" + *cursor +
                     "'; its tool list cannot be read to the end");
    }
    cursor = std::move(page.next_cursor);
  } while (cursor);
  return tools;
}

std::vector<std::unique_ptr<vantorel::Tool>> MCPClient::get_tools() {
  std::vector<std::unique_ptr<vantorel::Tool>> tools;
  for (auto& definition : get_tool_definitions()) {
    tools.push_back(std::make_unique<MCPTool>(session_, std::move(definition)));
  }
  return tools;
}

json MCPClient::call_tool(const std::string& name, const json& arguments) {
  session_->ensure_initialized();
  return session_->call("tools/call", {{"name", name}, {"arguments", arguments}});
}

CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments) {
  return parse_call_tool_result(call_tool(name, arguments));
}

MCPTool::MCPTool(std::shared_ptr<Session> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

MCPTool::~MCPTool() = default;

ChatTool MCPTool::get_definition() const {
  return ChatTool{definition_.name, definition_.description, definition_.input_schema};
}

std::string MCPTool::get_name() const { return definition_.name; }

CallToolResult MCPTool::execute_result(const json& arguments) {
  session_->ensure_initialized();
  return parse_call_tool_result(
      session_->call("tools/call", {{"name", definition_.name}, {"arguments", arguments}}));
}

namespace {

std::string call_text(Session& session, const std::string& name, const json& args) {
  session.ensure_initialized();
  CallToolResult result =
      parse_call_tool_result(session.call("tools/call", {{"name", name}, {"arguments", args}}));
  std::string text = result_text(result);
  if (result.is_error) throw MCPError("MCP tool '" + name + "' failed: " + text);
  return text;
}

}  // namespace

std::string MCPTool::execute(const json& args) { return call_text(*session_, definition_.name, args); }

asio::awaitable<std::string> MCPTool::execute_async(const json& args) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Session> session = session_;
  std::string name = definition_.name;
  json arguments = args;
  // The initiation captures raw pointers to these locals, which outlive the suspension: asio's
  // use_awaitable initiation may destroy copies of its initiation object more than once.
  auto* raw_session = &session;
  auto* raw_name = &name;
  auto* raw_arguments = &arguments;
  auto* raw_executor = &executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, std::string)>(
      [raw_session, raw_name, raw_arguments, raw_executor](auto handler) {
        auto resume_on = asio::prefer(*raw_executor, asio::execution::outstanding_work.tracked);
        std::thread([session = *raw_session, name = *raw_name, arguments = *raw_arguments,
                     resume_on, handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          std::string text;
          try {
            text = call_text(*session, name, arguments);
          } catch (...) {
            error = std::current_exception();
          }
          session.reset();
          asio::post(resume_on, [handler = std::move(handler), error,
                                 text = std::move(text)]() mutable {
            std::move(handler)(error, std::move(text));
          });
        }).detach();
      },
      asio::use_awaitable);
}

}  // namespace vantorel::mcp
