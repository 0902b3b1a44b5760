#pragma once
// JSON-RPC over a transport, and the MCP handshake state shared by a client and its tools.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/mcp/types.hpp"

namespace vantorel::mcp {

// One message a server sends (a stdio line, an HTTP body or one event of a stream) may be this
// large, as an A2A agent's answer: what is larger is refused before it is held in full.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{32} << 20;

// Carries whole JSON-RPC messages. `request` sends one request and returns the response whose id
// matches it (result or error member untouched); implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual json request(const json& message, std::chrono::milliseconds timeout) = 0;
  virtual void notify(const json& message) = 0;
  // Called once the handshake agreed on a protocol version.
  virtual void set_protocol_version(const std::string& /*version*/) {}
  // `text` (which may repeat what the server sent) without the credentials this transport sends.
  virtual std::string redact(std::string text) const { return text; }
};

std::unique_ptr<Transport> make_stdio_transport(std::vector<std::string> argv);
std::unique_ptr<Transport> make_http_transport(const std::string& url, MCPClientConfig config);

// The reply to a request the server sent while a call was in flight: ping is answered, anything
// else declined with a JSON-RPC error, as this client offers the server no capabilities. Empty
// when `message` is no request (a response or a notification).
std::optional<json> answer_server_request(const json& message);

// "timed out after N ms waiting for <what>".
std::string timeout_message(const std::string& what, std::chrono::milliseconds timeout,
                            const std::string& hint = "raise MCPClientConfig.request_timeout if the server is slow");

class Session {
 public:
  Session(std::unique_ptr<Transport> transport, std::chrono::milliseconds timeout);
  // In a fork child the transport is the parent's (its pipes, process, session and ids): it is
  // left as it is, and goes with the process.
  ~Session();

  // Sends `method` and returns its result; a JSON-RPC error becomes MCPError.
  json call(const std::string& method, json params);

  bool initialize(const std::string& client_name);
  void ensure_initialized();
  bool is_initialized() const;
  InitializeResult initialize_result() const;

 private:
  // Throws in a fork child: before any lock, as another thread may have held one at the fork.
  void check_process() const;

  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_;
  const std::uint64_t made_in_;
  std::atomic<long long> next_id_{1};
  mutable std::mutex init_mutex_;
  std::optional<InitializeResult> init_result_;
};

}  // namespace vantorel::mcp
