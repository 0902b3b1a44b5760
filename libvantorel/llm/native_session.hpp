#pragma once
// One connection of the engine's own HTTP client, plain or TLS, and HTTP/1.1 over it: the server
// a URL reaches, request heads, response heads and bodies. The client (native_http.cpp) decides
// when a connection is opened, kept or closed.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

  // Resolves, connects and, for HTTPS, verifies the server and its name. Once close() was
  // called, in any of these steps, it goes no further and throws RequestCancelled.
  asio::awaitable<void> connect();
  // Drops the connection for a fresh one, unless close() was called: a stopped request stays so.
  bool renew();
  asio::awaitable<void> write(std::string_view bytes);
  // Appends what arrives to buffer; false at the end of the stream.
  asio::awaitable<bool> fill();
  // Reads up to and including the blank line after the headers.
  asio::awaitable<std::string> read_head(std::uint64_t limit, const char* limit_name);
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
  // Whether an idle connection is still open with nothing unread: a server that closed it, or
  // sent anything, has ended it for us.
  bool alive();
  // The request it serves now: a kept connection serves later requests to the same server, each
  // to its own path.
  const Target& target() const { return target_; }
  void set_target(Target target) { target_ = std::move(target); }

  std::string buffer;
  bool answered = false;  // whether any byte arrived since the last request was sent
  bool reusable = false;

 private:
  // The TCP connection, below the TLS layer for HTTPS.
  asio::ip::tcp::socket& socket() { return stream_ ? stream_->next_layer() : *plain_; }
  void open_stream();

  asio::io_context& io_;
  std::optional<asio::ip::tcp::socket> plain_;                       // HTTP
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;  // HTTPS
  net::NameLookup lookup_;
  Target target_;
  bool connected_ = false;
  bool stopped_ = false;
};

HttpResponse parse_head(const std::string& head);
std::string request_head(const std::string& method, const Target& t, const HttpHeaders& headers);

// Reads the body the head announced into `response.body`, or for a 2xx answer into `sink` when
// one is given; `limit` (0: none) bounds it. Returns whether the body had a length of its own,
// rather than running to the connection's end.
asio::awaitable<bool> read_body(Session& s, HttpResponse& response, std::uint64_t limit,
                                const HttpClient::BodySink& sink);

}  // namespace vantorel::llm::native
