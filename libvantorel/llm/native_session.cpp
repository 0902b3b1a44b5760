#include "native_session.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "curl_url_part.hpp"
#include "process_loop.hpp"

namespace vantorel::llm::native {

std::string http_form(const std::string& url) {
  if (url.rfind("ws://", 0) == 0) return "http://" + url.substr(5);
  if (url.rfind("wss://", 0) == 0) return "https://" + url.substr(6);
  return url;
}

Target parse_target(const std::string& url) {
  CURLU* u = curl_url();
  struct Guard {
    CURLU* u;
    ~Guard() { curl_url_cleanup(u); }
  } guard{u};
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw HttpError("invalid URL " + redact_url(url));
  Target t;
  t.tls = url_part(u, CURLUPART_SCHEME) == "https";
  t.host = url_host(u);
  t.host_header = t.host;
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = url_part(u, CURLUPART_PORT);
  if (t.port.empty()) {
    t.port = t.tls ? "443" : "80";
  } else {
    t.host_header += ":" + t.port;
  }
  t.path = url_part(u, CURLUPART_PATH);
  if (t.path.empty()) t.path = "/";
  const std::string query = url_part(u, CURLUPART_QUERY);
  if (!query.empty()) t.path += "?" + query;
  return t;
}

using tcp = asio::ip::tcp;

Session::Session(asio::io_context& io, Target target) : io_(io), target_(std::move(target)) { open_stream(); }

void Session::open_stream() {
  if (target_.tls) {
    stream_.emplace(io_, net::shared_tls());
  } else {
    plain_.emplace(io_);
  }
}

asio::awaitable<void> Session::connect() {
  throw_if_stopped();
  net::NameLookup::Endpoints endpoints = co_await lookup_.run(target_.host, target_.port);
  throw_if_stopped();
  const bool more_coming = lookup_.more_coming();
  if (more_coming) lookup_.follow([this](net::NameLookup::Endpoints late) { race_.join(std::move(late)); });
  tcp::socket connected = co_await race_.run(std::move(endpoints), more_coming);
  lookup_.abandon();  // a family still unanswered is of no use once connected
  throw_if_stopped();
  socket() = std::move(connected);
  socket().set_option(tcp::no_delay(true));
  if (target_.tls) {
    // A fully qualified name ("a.example.") is looked up as written, while certificates and SNI
    // name hosts without the root's dot.
    std::string name = target_.host;
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    if (!SSL_set_tlsext_host_name(stream_->native_handle(), name.c_str())) {
      throw HttpError("could not set the TLS server name for " + name);
    }
    stream_->set_verify_mode(asio::ssl::verify_peer);
    stream_->set_verify_callback(asio::ssl::host_name_verification(name));
    co_await stream_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    throw_if_stopped();
  }
  connected_ = true;
}

bool Session::renew() {
  if (stopped_) return false;
  asio::error_code ignored;
  socket().close(ignored);
  stream_.reset();
  plain_.reset();
  open_stream();
  buffer.clear();
  connected_ = false;
  return true;
}

asio::awaitable<void> Session::write(std::string_view bytes) {
  asio::error_code ec;
  std::size_t n = 0;
  if (target_.tls) {
    n = co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
  } else {
    n = co_await asio::async_write(*plain_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
  }
  sent += n;
  if (ec) throw std::system_error(ec);
}

asio::awaitable<bool> Session::fill() {
  std::array<char, 16384> chunk;
  asio::error_code ec;
  size_t n = 0;
  if (target_.tls) {
    n = co_await stream_->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    n = co_await plain_->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (n > 0) answered = true;
  buffer.append(chunk.data(), n);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return n > 0;
  if (ec) throw std::system_error(ec);
  co_return true;
}

asio::awaitable<void> Session::need(size_t bytes) {
  while (buffer.size() < bytes) {
    const bool more = co_await fill();
    if (!more) throw HttpError("connection closed in the middle of the response (truncated)");
  }
}

asio::awaitable<void> Session::write_control(std::string frame) {
  try {
    co_await write(frame);
  } catch (const std::system_error&) {
  }
}

void Session::close() {
  stopped_ = true;
  reusable = false;
  lookup_.abandon();
  race_.abandon();
  asio::error_code ignored;
  socket().close(ignored);
}

void Session::throw_if_stopped() const {
  if (stopped_) throw RequestCancelled("request stopped");  // the caller knows and says why
}

bool Session::alive() {
  if (!connected_ || stopped_ || !buffer.empty()) return false;
  char byte;
  if (!stream_) {
    const ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Bytes may wait past the socket: in the stream's own input buffer, in the memory BIO it feeds
  // OpenSSL through, or inside OpenSSL (a second record read with the first). A read that may not
  // block passes through every one of them; whatever it finds, or leaves half-read, ends the
  // connection for us.
  asio::error_code ec;
  socket().non_blocking(true, ec);
  if (ec) return false;
  const std::size_t n = stream_->read_some(asio::buffer(&byte, 1), ec);
  asio::error_code ignored;
  socket().non_blocking(false, ignored);
  SSL* ssl = stream_->native_handle();
  return n == 0 && ec == asio::error::would_block && SSL_pending(ssl) == 0 && !SSL_has_pending(ssl) &&
         BIO_pending(SSL_get_rbio(ssl)) == 0;
}

std::string request_head(const std::string& method, const Target& t, const HttpHeaders& headers) {
  std::string head = method + " " + t.path + " HTTP/1.1\r\nHost: " + t.host_header + "\r\n";
  head += "User-Agent: vantorel/0.12.1\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head;
}

asio::awaitable<void> read_response(Session& s, ResponseParser& parser, bool head_only) {
  bool more = true;
  while (true) {
    if (!s.buffer.empty()) s.buffer.erase(0, parser.feed(s.buffer));
    if (parser.done() || (head_only ? parser.head_done() : parser.body_done())) break;
    if (!more) {
      parser.finish();
      break;
    }
    more = co_await s.fill();
  }
}

namespace {

// Response heads the client reads, interim answers included: far beyond any real service's.
constexpr std::uint64_t kMaxResponseHeadBytes = 65536;

}  // namespace

namespace {

// Whether a request that got no answer may go once more, on a fresh connection. A model call is
// billed work: only when the server provably never read it, which is so only when no byte of it
// was written (Go net/http's rule for a request that is not idempotent), on a kept connection
// whose write failed before any answer came (a fresh connection's failure is the call's). No
// other sign proves it: a server that half-closed still reads what comes after its FIN, and one
// that resets before its delayed ACK leaves the bytes it read unacknowledged. Over TLS a write
// counts only once its record is wholly on the socket, and a part of a record cannot be read.
bool may_send_again(const Session& s, bool reused) { return reused && !s.answered && s.sent == 0; }

// The `timeout=` of a Keep-Alive header ("timeout=5, max=100"), in seconds.
std::optional<std::chrono::steady_clock::duration> keep_alive_timeout(const HttpHeaders& headers) {
  const std::string value = find_header(headers, "Keep-Alive");
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t end = std::min(value.find(',', at), value.size());
    std::string_view param(value.data() + at, end - at);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    if (param.size() > 8 && iequals(param.substr(0, 8), "timeout=")) {
      std::uint64_t seconds = 0;
      const auto [rest, error] = std::from_chars(param.data() + 8, param.data() + param.size(), seconds);
      if (error != std::errc() && error != std::errc::result_out_of_range) return std::nullopt;
      // Bounded before it is counted in nanoseconds: a longer promise keeps a connection no
      // longer than the client's own idle age does anyway.
      const std::uint64_t day = 86400;
      return std::chrono::seconds(error == std::errc() ? std::min(seconds, day) : day);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Writes `message`; the error when the connection failed first.
asio::awaitable<std::exception_ptr> send(Session& s, std::string_view message) {
  try {
    co_await s.write(message);
  } catch (const std::system_error&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace

asio::awaitable<void> exchange(Session& session, const HttpRequest& request, HttpResponse& response,
                               const HttpClient::BodySink& sink) {
  std::string message = request_head(request.method, session.target(), request.headers);
  message += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  message += request.body;
  session.reusable = false;
  std::optional<ResponseParser> parser;
  std::exception_ptr write_failure;
  while (true) {
    write_failure = nullptr;
    bool reused = session.connected();
    // The server may have closed it while it waited: found now, the request goes on a fresh one.
    if (reused && !session.alive()) {
      if (!session.renew()) throw RequestCancelled("request stopped");  // drive_outcome says which
      reused = false;
    }
    if (!reused) co_await session.connect();
    session.answered = false;
    session.sent = 0;
    parser.emplace(session.target().origin(), kMaxResponseHeadBytes, "", request.max_response_bytes, sink);
    std::exception_ptr failure;
    try {
      session.throw_if_stopped();
      write_failure = co_await send(session, message);
      // A server that stopped reading (a body too big, say) may have answered before it closed:
      // that answer is the call's.
      co_await read_response(session, *parser, true);
    } catch (...) {
      failure = write_failure && !session.answered ? write_failure : std::current_exception();
    }
    if (!failure) break;
    if (!may_send_again(session, reused)) {
      if (!reused || session.answered) std::rethrow_exception(failure);
      throw HttpError(not_sent_again(session.target().origin()));
    }
    if (!session.renew()) throw RequestCancelled("request stopped");  // drive_outcome says which
  }
  if (parser->status() == 101) {
    // Whatever follows is another protocol's, or an answer meant for no one.
    throw HttpError(session.target().origin() +
                    " answered 101 Switching Protocols to a request that asked for no upgrade; the connection is "
                    "closed and not used again");
  }
  co_await read_response(session, *parser, false);
  response = std::move(parser->response());
  const bool ok = response.status >= 200 && response.status < 300;
  session.reusable = !write_failure && ok && parser->done() && parser->keep_alive() && session.buffer.empty();
  session.server_idle_timeout = keep_alive_timeout(response.headers);
  if (session.reusable && request.usable) session.reusable = request.usable(response);
}

}  // namespace vantorel::llm::native
