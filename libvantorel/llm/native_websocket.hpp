#pragma once
// A call over a WebSocket on a fresh session of the engine's own client: the opening handshake,
// one text message out, the server's text messages in (RFC 6455 framing, pings answered).

#include <asio/awaitable.hpp>

#include <string>

#include "native_http.hpp"
#include "native_session.hpp"

namespace vantorel::llm::native {

// Connects `session`, opens the WebSocket, sends `request.body` as one text message and hands each
// text message received to `on_message` until it returns true or the server closes. `response`
// gets the handshake answer (101, or the refusal with its body). `url` is the request's URL in
// its http form. Throws HttpError for a 101 that names an extension or subprotocol, and, after
// telling the server why in a close frame, for a binary message or a frame that breaks the
// protocol (a close frame with a code no endpoint may send among them).
asio::awaitable<void> websocket_exchange(Session& session, const HttpRequest& request, const std::string& url,
                                         WebSocketLimits limits, HttpResponse& response,
                                         const NativeClient::MessageSink& on_message);

}  // namespace vantorel::llm::native
