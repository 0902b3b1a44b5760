#pragma once
// JSON-RPC over a transport, and the MCP handshake state shared by a client and its tools.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/json.hpp"
#include "vantorel/mcp/types.hpp"

namespace vantorel::mcp {

// One message a server sends (a stdio line, an HTTP body or one event of a stream) may be this
// large, as an A2A agent's answer: what is larger is refused before it is held in full.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{32} << 20;

// UTF-8's byte order mark, which a server may put before a message.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What a request ended with: the response whose id matches it (result or error member
// untouched), or the failure.
using Reply = std::function<void(std::exception_ptr error, json response)>;

// Carries whole JSON-RPC messages; implementations are safe for concurrent use. Nothing here
// waits for the server: what cannot be done at once (a write to a server that is slow to read,
// an HTTP exchange) goes on on the transport's own thread or the shared event loop.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `message` and returns at once. For a request (a message with an id) `done` runs once,
  // on any thread, with its reply; for a notification, once it went out or could not. `done`
  // may be empty. `timeout` bounds what the transport does on its own (an HTTP exchange);
  // the caller keeps its own deadline, and abandons the request at it. `executor` is the
  // caller's, for work the transport does as coroutines.
  virtual void start(const json& message, std::chrono::milliseconds timeout,
                     const asio::any_io_executor& executor, Reply done) = 0;
  // The caller no longer waits for request `id` (of `method`): what the transport holds for it
  // is let go, a write not begun is not made, and the answer, when it comes, is dropped. `done`
  // may still run. A request that never went out is never sent and never announced; one that
  // went out and is still unanswered is cancelled at the server (cancel_notice), once, as it is
  // when the transport ends it at a deadline of its own.
  virtual void abandon(const json& id, const std::string& method) = 0;
  // "timed out after N ms waiting for <this server> to answer <method>; <what to do>".
  virtual std::string timeout_text(const std::string& method, std::chrono::milliseconds timeout) const = 0;
  // Called once the handshake agreed on a protocol version.
  virtual void set_protocol_version(const std::string& /*version*/) {}
  // `text` (which may repeat what the server sent) without the credentials this transport sends.
  virtual std::string redact(std::string text) const { return text; }
};

std::shared_ptr<Transport> make_stdio_transport(std::vector<std::string> argv);
std::shared_ptr<Transport> make_http_transport(const std::string& url, MCPClientConfig config);

// The reply to a request the server sent while a call was in flight: ping is answered, anything
// else declined with a JSON-RPC error, as this client offers the server no capabilities. Empty
// when `message` is no request (a response or a notification).
std::optional<json> answer_server_request(const json& message);

// The notifications/cancelled that tells a server its request `id` of `method` is no longer
// waited for. Empty for the handshake, which a client may not cancel.
std::optional<json> cancel_notice(const json& id, const std::string& method);

// "timed out after N ms waiting for <what>".
std::string timeout_message(const std::string& what, std::chrono::milliseconds timeout,
                            const std::string& hint = "raise MCPClientConfig.request_timeout if the server is slow");

// The calls of a client and its tools. A call ends at the first of its answer, its deadline
// (the request timeout) and a cancel of its token: at the deadline or the cancel the request is
// abandoned (Transport::abandon), and the answer that may still come is dropped.
class Session {
 public:
  Session(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout);
  // In a fork child the transport is the parent's (its pipes, process, session and ids): it is
  // left as it is, and goes with the process.
  ~Session();

  // Sends `method` and returns its result; a JSON-RPC error becomes MCPError, the deadline
  // MCPError, a cancel CancelledException. `cancel` may be empty.
  asio::awaitable<json> call(std::string method, json params, std::shared_ptr<CancelToken> cancel);

  // The handshake, once: later calls, and calls made while another performs it, return when it
  // is done.
  asio::awaitable<void> initialize(std::string client_name, std::shared_ptr<CancelToken> cancel);
  asio::awaitable<void> ensure_initialized(std::shared_ptr<CancelToken> cancel);
  bool is_initialized() const;
  InitializeResult initialize_result() const;

 private:
  // Throws in a fork child: before any lock, as another thread may have held one at the fork.
  void check_process() const;
  // The request's reply, or its deadline's or cancel's error, whichever comes first.
  asio::awaitable<json> exchange(json message, std::shared_ptr<CancelToken> cancel);

  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_;
  const std::uint64_t made_in_;
  mutable std::mutex init_mutex_;
  std::optional<InitializeResult> init_result_;  // guarded by init_mutex_
  bool initializing_ = false;                     // a handshake is in flight; guarded by init_mutex_
};

}  // namespace vantorel::mcp
