#pragma once
// One connection of the engine's own HTTP client, plain or TLS, and HTTP/1.1 over it: the server
// a URL reaches, request heads, response heads and bodies. The client (native_http.cpp) decides
// when a connection is opened, kept or closed.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "address_race.hpp"
#include "http_response_parser.hpp"
#include "name_lookup.hpp"
#include "vantorel/llm/http.hpp"

namespace vantorel::llm::native {

struct Target {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string port;
  std::string path;         // path and query
  std::string host_header;  // as the URL gave it

  // The server a connection reaches: what may share kept-alive connections.
  std::string server() const { return (tls ? "https " : "http ") + host + " " + port; }
  // The server as messages name it: scheme, host and port, no path (which may carry secrets).
  std::string origin() const { return (tls ? "https://" : "http://") + host_header; }
};

// Throws HttpError for a URL that does not parse.
Target parse_target(const std::string& url);

// ws:// and wss:// are checked and reached as http:// and https://.
std::string http_form(const std::string& url);

// One connection with a read buffer. An HTTP exchange that leaves it clean marks it `reusable`,
// for the next request to the same server. Only an HTTPS connection has a TLS layer.
class Session {
 public:
  Session(asio::io_context& io, Target target);

  // Resolves, connects (racing the server's addresses) and, for HTTPS, verifies the server and
  // its name. Once close() was called, in any of these steps, it goes no further and throws
  // RequestCancelled.
  asio::awaitable<void> connect();
  // Drops the connection for a fresh one, unless close() was called: a stopped request stays so.
  bool renew();
  asio::awaitable<void> write(std::string_view bytes);
  // Appends what arrives to buffer; false at the end of the stream.
  asio::awaitable<bool> fill();
  // Until buffer holds `bytes`.
  asio::awaitable<void> need(std::size_t bytes);
  // Pongs and close replies: a peer that has already gone needs neither.
  asio::awaitable<void> write_control(std::string frame);
  // Makes a pending lookup, connect, handshake, read or write fail at once; the session is not
  // used again. Call it on the session's thread.
  void close();
  // Throws RequestCancelled once close() was called: nothing is sent after that.
  void throw_if_stopped() const;

  bool connected() const { return connected_; }
  // Whether an idle connection is still open with nothing unread at any layer (socket, TLS): a
  // server that closed it, or sent anything, has ended it for us.
  bool alive();
  // The request it serves now: a kept connection serves later requests to the same server, each
  // to its own path.
  const Target& target() const { return target_; }
  void set_target(Target target) { target_ = std::move(target); }

  std::string buffer;
  bool answered = false;    // whether any byte arrived since the last request was sent
  // Bytes write() handed to the connection since `answered` was reset; over TLS, those whose
  // records reached the socket whole.
  std::uint64_t sent = 0;
  bool reusable = false;
  // How long the server keeps the connection once idle, when its answer said (Keep-Alive).
  std::optional<std::chrono::steady_clock::duration> server_idle_timeout;

 private:
  // The TCP connection, below the TLS layer for HTTPS.
  asio::ip::tcp::socket& socket() { return stream_ ? stream_->next_layer() : *plain_; }
  void open_stream();

  asio::io_context& io_;
  std::optional<asio::ip::tcp::socket> plain_;                       // HTTP
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;  // HTTPS
  net::NameLookup lookup_;
  net::AddressRace race_;
  Target target_;
  bool connected_ = false;
  bool stopped_ = false;
};

std::string request_head(const std::string& method, const Target& t, const HttpHeaders& headers);

// Hands `parser` what `s` holds and what arrives, up to the final head when `head_only`, else up
// to the response's end. A chunked body is whole once its last chunk has begun: trailers still
// on their way are not waited for (the connection is then not reused). Whatever follows the
// response stays in `s.buffer`.
asio::awaitable<void> read_response(Session& s, ResponseParser& parser, bool head_only);

// Sends the request and reads the answer into `response` (a 2xx body into `sink` when one is
// given), over the session's kept-alive connection if it has one. The request goes once more, on
// a fresh connection, only when none of it was written to a kept connection that failed. When the
// server stops reading and closes, what it answered before is the answer. Marks the session
// reusable only when a 2xx answer ended cleanly, the server keeps the connection and nothing
// followed the answer. Throws HttpError for an answer that is not HTTP/1.1 or switches protocols.
asio::awaitable<void> exchange(Session& session, const HttpRequest& request, HttpResponse& response,
                               const HttpClient::BodySink& sink);

}  // namespace vantorel::llm::native
