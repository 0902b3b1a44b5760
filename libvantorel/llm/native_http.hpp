#pragma once
// The built-in HTTP/1.1 and WebSocket client (asio, OpenSSL for TLS). Serves the schema-driven
// provider when libcurl is not preferred, and every WebSocket call. Same safety rules as the
// libcurl client: verified HTTPS/WSS, plain text only to loopback when allowed, no redirects.
//
// A NativeClient is safe for concurrent use; each request opens its own connection.

#include <asio/ssl/context.hpp>

#include <memory>
#include <mutex>

#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

struct WebSocketLimits {
  std::uint64_t max_handshake_bytes = 65536;
  std::uint64_t max_frame_payload_bytes = 16777216;
  std::uint64_t max_message_payload_bytes = 16777216;
};

class NativeClient {
 public:
  NativeClient();
  ~NativeClient();

  // As HttpClient::perform.
  HttpResponse perform(const HttpRequest& request, const HttpClient::BodySink& sink = {});

  // Opens a WebSocket to `request.url` (http(s) or ws(s)), sends `request.body` as one text
  // message, then hands every text message received to `on_message` until it returns true or
  // the server closes. Returns the handshake response: status 101 when the socket was opened,
  // else the refusing status with its body. Throws HttpError for protocol faults and exceeded
  // limits, RequestCancelled, or what `on_message` threw.
  using MessageSink = std::function<bool(std::string_view)>;
  HttpResponse websocket(const HttpRequest& request, const WebSocketLimits& limits, const MessageSink& on_message);

 private:
  asio::ssl::context& tls();
  std::once_flag tls_once_;
  std::unique_ptr<asio::ssl::context> tls_;
};

}  // namespace vantorel::llm
