#pragma once
// A client of one MCP tool server, over streamable HTTP or over the pipes of a subprocess.
//
// Requests are correlated by JSON-RPC id, so calls from several threads overlap on the wire.
// Every MCPTool the client produced shares the client's connection; the connection ends when the
// client and all of its tools are gone: a stdio subprocess is stopped, an HTTP session is ended
// with a DELETE. Requests the server sends while a call is in flight are answered (ping) or
// declined, within a bound on the replies waiting and in flight; past it they go unanswered. Error messages never contain the configured header values. A client and its tools
// do not cross fork(): in the child every call throws MCPError, and dropping them there leaves
// the parent's connection as it is.
//
// Each call ends at the first of its answer, the request timeout and a cancel of the token the
// coroutine forms take: then the server is told with notifications/cancelled, and its late
// answer dropped. The deadline throws MCPError, the cancel CancelledException. The blocking forms
// wait on the calling thread; the coroutine forms hold no thread while they wait.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/json.hpp"
#include "vantorel/mcp/types.hpp"
#include "vantorel/model/tool.hpp"

namespace vantorel::mcp {

class Session;

class MCPClient {
 public:
  // Streamable HTTP. https is verified; plain http is accepted only for a loopback host.
  explicit MCPClient(const std::string& server_url);
  MCPClient(const std::string& server_url, MCPClientConfig config);
  // Starts argv[0] (resolved via PATH, no shell) with its stdin and stdout as the JSON-RPC
  // channel; its stderr is the caller's. The server gets only HOME, LOGNAME, PATH, SHELL, TERM and
  // USER of the caller's environment and none of its other open descriptors; start it through
  // {"env", "NAME=value", program, ...} to give it more. The server runs in a process group of
  // its own under vantorel_mcp_stdio_guard (installed beside libvantorel_mcp), which ends the
  // group when the client and its tools are gone or this process dies.
  explicit MCPClient(std::vector<std::string> argv);
  ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // Performs the handshake once; later calls return true without a new one.
  bool initialize(const std::string& client_name = "vantorel");
  bool is_initialized() const;
  // Throws MCPError before the handshake.
  InitializeResult get_initialize_result() const;

  // The calls below perform the handshake first when it has not happened yet.
  ListToolsPage list_tools(const std::optional<std::string>& cursor = std::nullopt);
  // Follows the server's cursors to the end of the list; throws MCPError for a cursor the server
  // sent before and for a list past 1,000 pages or 64 MiB.
  std::vector<ToolDefinition> get_tool_definitions();
  std::vector<std::unique_ptr<vantorel::Tool>> get_tools();
  // The tools/call result as the server sent it.
  json call_tool(const std::string& name, const json& arguments);
  CallToolResult call_tool_result(const std::string& name, const json& arguments);

  // The calls above as coroutines. `cancel` may be empty.
  asio::awaitable<bool> initialize_async(std::string client_name, std::shared_ptr<CancelToken> cancel);
  asio::awaitable<ListToolsPage> list_tools_async(std::optional<std::string> cursor,
                                                  std::shared_ptr<CancelToken> cancel);
  asio::awaitable<std::vector<ToolDefinition>> get_tool_definitions_async(std::shared_ptr<CancelToken> cancel);
  asio::awaitable<std::vector<std::unique_ptr<vantorel::Tool>>> get_tools_async(std::shared_ptr<CancelToken> cancel);
  asio::awaitable<json> call_tool_async(std::string name, json arguments, std::shared_ptr<CancelToken> cancel);

 private:
  std::shared_ptr<Session> session_;
};

// One tool of an MCP server. Its result text is what result_text() makes of the call's result; a
// result the server flags with isError throws MCPError with that text. In a graph run the call
// ends when the run is cancelled, and the run ends as cancelled.
class MCPTool : public vantorel::Tool, public vantorel::ContextualAsyncTool {
 public:
  MCPTool(std::shared_ptr<Session> session, ToolDefinition definition);
  ~MCPTool() override;

  ChatTool get_definition() const override;
  std::string execute(const json& args) override;
  // Suspends the awaiting coroutine while the server works, holding no thread.
  asio::awaitable<std::string> execute_async(const json& args) override;
  asio::awaitable<std::string> execute_with_context(const json& args, ToolExecutionContext context) override;
  std::string get_name() const override;

  const ToolDefinition& get_mcp_definition() const { return definition_; }
  CallToolResult execute_result(const json& arguments);
  asio::awaitable<CallToolResult> execute_result_async(json arguments, std::shared_ptr<CancelToken> cancel);

 private:
  std::shared_ptr<Session> session_;
  ToolDefinition definition_;
};

}  // namespace vantorel::mcp
