#pragma once
// The built-in HTTP/1.1 and WebSocket client (asio, OpenSSL for TLS). Serves the schema-driven
// provider when libcurl is not preferred, and every WebSocket call. Same safety rules as the
// libcurl client: verified HTTPS/WSS, plain text only to loopback when allowed, no redirects.
//
// A NativeClient is safe for concurrent use. Blocking requests run on the calling thread;
// asynchronous ones run on the process's shared event loop (process_loop.hpp), in flight at once
// up to the client's cap. HTTP connections are kept alive and reused by later requests to the
// same server (blocking and asynchronous requests each keep their own), and closed once idle for
// longer than the idle age; WebSockets are not kept. After fork() the child starts with no
// connections and works as a new client would.

#include <chrono>
#include <cstdint>
#include <memory>

#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

struct WebSocketLimits {
  std::uint64_t max_handshake_bytes = 65536;
  std::uint64_t max_frame_payload_bytes = 16777216;
  std::uint64_t max_message_payload_bytes = 16777216;
};

// As libcurl's default, so both transports keep connections alike.
inline constexpr std::chrono::seconds kMaxIdleAge{118};

class NativeClient {
 public:
  // As HttpClient's constructor; kept connections close once idle for `max_idle_age`.
  explicit NativeClient(std::size_t max_concurrent_requests = kDefaultMaxConcurrentRequests,
                        std::chrono::steady_clock::duration max_idle_age = kMaxIdleAge);
  // Requests still in flight fail with HttpError, soon after: their completions may run once
  // this returns.
  ~NativeClient();
  NativeClient(const NativeClient&) = delete;
  NativeClient& operator=(const NativeClient&) = delete;

  // As HttpClient::perform and HttpClient::perform_async.
  HttpResponse perform(const HttpRequest& request, const HttpClient::BodySink& sink = {});
  void perform_async(HttpRequest request, HttpClient::BodySink sink, HttpClient::Completion done);

  // Opens a WebSocket to `request.url` (http(s) or ws(s)), sends `request.body` as one text
  // message, then hands every text message received to `on_message` until it returns true or
  // the server closes. Returns the handshake response: status 101 when the socket was opened,
  // else the refusing status with its body. Throws HttpError for protocol faults and exceeded
  // limits, RequestCancelled, or what `on_message` threw.
  using MessageSink = std::function<bool(std::string_view)>;
  HttpResponse websocket(const HttpRequest& request, const WebSocketLimits& limits, const MessageSink& on_message);
  // websocket() on the client's event loop, as perform_async.
  void websocket_async(HttpRequest request, WebSocketLimits limits, MessageSink on_message,
                       HttpClient::Completion done);

 private:
  struct Loop;
  // This process's state of the client, made on first use (and afresh in a fork child).
  std::shared_ptr<Loop> loop();
  // loop(), or null once `done` got the reason there is none (the process is exiting).
  std::shared_ptr<Loop> loop_or_fail(const HttpClient::Completion& done);

  std::size_t max_concurrent_requests_;
  std::chrono::steady_clock::duration max_idle_age_;
  std::shared_ptr<Loop> loop_;   // guarded by net::fork_guard()
  std::uint64_t generation_ = 0;  // of loop_; guarded by net::fork_guard()
};

}  // namespace vantorel::llm
