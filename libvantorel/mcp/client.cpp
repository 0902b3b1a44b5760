/*
 * Gives a blocking and a coroutine form of each MCP client operation over one shared Session, made
 * on an HTTP transport from a URL and config or on a stdio transport from an argv. Each blocking
 * method runs its async twin with run_to_completion and no cancel token. Each request first awaits
 * the session's ensure_initialized and then sends one JSON-RPC call. The tool list is gathered
 * page by page until no cursor is left, with guards against endless pagination. Each MCPTool
 * shares the client's Session, so its tools/call requests go through the same connection.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/mcp/client.hpp"

#include <set>

#include "mcp/session.hpp"
#include "vantorel/core/run_to_completion.hpp"

namespace vantorel::mcp {

namespace {

// Where a tools/list that follows cursors stops: far more than any real server's tools.
constexpr std::size_t kMaxListPages = 1000;
// 64 << 20 is 67,108,864 bytes (64 MiB), measured over the serialized pages.
constexpr std::size_t kMaxListBytes = std::size_t{64} << 20;

// The session and cursor are taken by value, so the coroutine frame keeps them while it waits;
// with no cursor the params are an empty object.
asio::awaitable<json> list_page(std::shared_ptr<Session> session, std::optional<std::string> cursor,
                                std::shared_ptr<CancelToken> cancel) {
  co_await session->ensure_initialized(cancel);
  std::string method = "tools/list";
  json params = json::object();
  if (cursor) params["cursor"] = std::move(*cursor);
  co_return co_await session->call(std::move(method), std::move(params), std::move(cancel));
}

}  // namespace

MCPClient::MCPClient(const std::string& server_url) : MCPClient(server_url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& server_url, MCPClientConfig config) {
  const auto timeout = config.request_timeout;
  // The timeout is read before config is moved into the transport, since argument evaluation order
  // would otherwise risk reading a moved-from config.
  session_ = std::make_shared<Session>(make_http_transport(server_url, std::move(config)), timeout);
}

// A stdio client has no config of its own, so it takes the default request timeout.
MCPClient::MCPClient(std::vector<std::string> argv)
    : session_(std::make_shared<Session>(make_stdio_transport(std::move(argv)),
                                         MCPClientConfig{}.request_timeout)) {}

MCPClient::~MCPClient() = default;

bool MCPClient::initialize(const std::string& client_name) {
  return run_to_completion(initialize_async(client_name, nullptr));
}

bool MCPClient::is_initialized() const { return session_->is_initialized(); }

InitializeResult MCPClient::get_initialize_result() const { return session_->initialize_result(); }

ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor) {
  return run_to_completion(list_tools_async(cursor, nullptr));
}

std::vector<ToolDefinition> MCPClient::get_tool_definitions() {
  return run_to_completion(get_tool_definitions_async(nullptr));
}

std::vector<std::unique_ptr<vantorel::Tool>> MCPClient::get_tools() {
  return run_to_completion(get_tools_async(nullptr));
}

json MCPClient::call_tool(const std::string& name, const json& arguments) {
  return run_to_completion(call_tool_async(name, arguments, nullptr));
}

CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments) {
  // Parses the raw JSON result that call_tool returns.
  return parse_call_tool_result(call_tool(name, arguments));
}

asio::awaitable<bool> MCPClient::initialize_async(std::string client_name, std::shared_ptr<CancelToken> cancel) {
  // The local copy of the Session keeps it alive in the frame across the co_await, even if the
  // client is destroyed meanwhile.
  std::shared_ptr<Session> session = session_;
  co_await session->initialize(std::move(client_name), std::move(cancel));
  co_return true;
}

asio::awaitable<ListToolsPage> MCPClient::list_tools_async(std::optional<std::string> cursor,
                                                           std::shared_ptr<CancelToken> cancel) {
  co_return parse_list_tools_page(co_await list_page(session_, std::move(cursor), std::move(cancel)));
}

asio::awaitable<std::vector<ToolDefinition>> MCPClient::get_tool_definitions_async(
    std::shared_ptr<CancelToken> cancel) {
  std::vector<ToolDefinition> tools;
  // A server's cursors may cycle, or be new for ever: a cursor seen before ends the list, and
  // so do too many pages or bytes. The cursors are kept whole; the byte bound covers them too.
  std::set<std::string> seen;
  std::size_t bytes = 0;
  std::optional<std::string> cursor;
  // Pages are counted from 1. A 1000th page that has a next cursor throws, but one without a
  // cursor breaks first and is accepted, so at most 1000 pages are read.
  for (std::size_t page_number = 1;; ++page_number) {
    json result = co_await list_page(session_, cursor, cancel);
    // Counts the re-serialized page, not the bytes that came over the wire.
    bytes += dump_json(result).size();
    ListToolsPage page = parse_list_tools_page(result);
    // Drops the raw page before the next request, so only the parsed tools stay held.
    result = json();
    for (auto& tool : page.tools) tools.push_back(std::move(tool));
    if (!page.next_cursor) break;
    // Only next cursors are recorded; the first request sends none.
    if (!seen.insert(*page.next_cursor).second) {
      throw MCPError("MCP server sent a tools/list cursor on page " + std::to_string(page_number) +
                     " that it had sent before, so its tool list would never end; the server's "
                     "pagination is broken");
    }
    if (page_number >= kMaxListPages || bytes > kMaxListBytes) {
      throw MCPError("MCP server's tool list goes on past " + std::to_string(page_number) + " pages and " +
                     std::to_string(bytes >> 20) + " MiB, more than the client reads (at most " +
                     std::to_string(kMaxListPages) + " pages and " + std::to_string(kMaxListBytes >> 20) +
                     " MiB); the server's pagination does not end");
    }
    // The cursor is moved out only after both checks pass, so the checks still see it.
    cursor = std::move(page.next_cursor);
  }
  co_return tools;
}

asio::awaitable<std::vector<std::unique_ptr<vantorel::Tool>>> MCPClient::get_tools_async(
    std::shared_ptr<CancelToken> cancel) {
  std::vector<std::unique_ptr<vantorel::Tool>> tools;
  // The cancel token covers the whole listing, and each tool made from it shares the client's
  // session.
  for (auto& definition : co_await get_tool_definitions_async(std::move(cancel))) {
    tools.push_back(std::make_unique<MCPTool>(session_, std::move(definition)));
  }
  co_return tools;
}

asio::awaitable<json> MCPClient::call_tool_async(std::string name, json arguments,
                                                 std::shared_ptr<CancelToken> cancel) {
  std::shared_ptr<Session> session = session_;
  co_await session->ensure_initialized(cancel);
  // Named before the co_await: GCC 12 cannot keep string literals of a co_await expression.
  std::string method = "tools/call";
  json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  co_return co_await session->call(std::move(method), std::move(params), std::move(cancel));
}

MCPTool::MCPTool(std::shared_ptr<Session> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

MCPTool::~MCPTool() = default;

ChatTool MCPTool::get_definition() const {
  // The definition is copied field by field into the chat-facing tool shape.
  return ChatTool{definition_.name, definition_.description, definition_.input_schema};
}

std::string MCPTool::get_name() const { return definition_.name; }

CallToolResult MCPTool::execute_result(const json& arguments) {
  return run_to_completion(execute_result_async(arguments, nullptr));
}

asio::awaitable<CallToolResult> MCPTool::execute_result_async(json arguments, std::shared_ptr<CancelToken> cancel) {
  // The frame keeps what it needs: the tool may go while its call is in flight.
  std::shared_ptr<Session> session = session_;
  // The name is copied now because the tool itself may be gone by the time the call resumes.
  std::string name = definition_.name;
  co_await session->ensure_initialized(cancel);
  std::string method = "tools/call";
  json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  co_return parse_call_tool_result(co_await session->call(std::move(method), std::move(params), std::move(cancel)));
}

std::string MCPTool::execute(const json& args) { return run_to_completion(execute_async(args)); }

asio::awaitable<std::string> MCPTool::execute_async(const json& args) {
  // Uses a default-built context, so the call runs with whatever cancel token that context holds
  // by default.
  return execute_with_context(args, ToolExecutionContext{});
}

asio::awaitable<std::string> MCPTool::execute_with_context(const json& args, ToolExecutionContext context) {
  const std::string name = definition_.name;
  // The context's cancel token is handed on to the request.
  CallToolResult result = co_await execute_result_async(args, std::move(context.cancel_token));
  std::string text = result_text(result);
  // A result flagged is_error becomes an MCPError carrying the tool's text; otherwise that same
  // text is returned.
  if (result.is_error) throw MCPError("MCP tool '" + name + "' failed: " + text);
  co_return text;
}

}  // namespace vantorel::mcp
