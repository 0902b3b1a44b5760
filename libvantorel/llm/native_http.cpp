#include "native_http.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "idle_connections.hpp"
#include "io_thread.hpp"
#include "request_slots.hpp"

namespace vantorel::llm {

namespace {

struct Target {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string port;
  std::string path;         // path and query
  std::string host_header;  // as the URL gave it

  // The server a connection reaches: what may share kept-alive connections.
  std::string server() const { return (tls ? "https " : "http ") + host + " " + port; }
};

std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

// ws:// and wss:// are checked and reached as http:// and https://.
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
  t.host = url_part(u, CURLUPART_HOST);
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

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string websocket_accept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

using tcp = asio::ip::tcp;

// One connection, plain or TLS, with a read buffer. An HTTP exchange that leaves it clean marks
// it `reusable`, for the next request to the same server.
class Session {
 public:
  Session(asio::io_context& io, asio::ssl::context& tls, Target target)
      : io_(io), tls_(tls), stream_(std::in_place, io, tls), target_(std::move(target)) {}

  asio::awaitable<void> connect() {
    tcp::resolver resolver(io_);
    auto endpoints = co_await resolver.async_resolve(target_.host, target_.port, asio::use_awaitable);
    co_await asio::async_connect(stream_->next_layer(), endpoints, asio::use_awaitable);
    stream_->next_layer().set_option(tcp::no_delay(true));
    if (target_.tls) {
      if (!SSL_set_tlsext_host_name(stream_->native_handle(), target_.host.c_str())) {
        throw HttpError("could not set the TLS server name for " + target_.host);
      }
      stream_->set_verify_mode(asio::ssl::verify_peer);
      stream_->set_verify_callback(asio::ssl::host_name_verification(target_.host));
      co_await stream_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    }
    connected_ = true;
  }

  // Drops the connection for a fresh one, unless close() was called: a stopped request stays so.
  bool renew() {
    if (stopped_) return false;
    asio::error_code ignored;
    stream_->next_layer().close(ignored);
    stream_.emplace(io_, tls_);
    buffer.clear();
    connected_ = false;
    return true;
  }

  asio::awaitable<void> write(std::string_view bytes) {
    if (target_.tls) {
      co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    } else {
      co_await asio::async_write(stream_->next_layer(), asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    }
  }

  // Appends what arrives to buffer; false at the end of the stream.
  asio::awaitable<bool> fill() {
    std::array<char, 16384> chunk;
    asio::error_code ec;
    size_t n = 0;
    if (target_.tls) {
      n = co_await stream_->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await stream_->next_layer().async_read_some(asio::buffer(chunk),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    }
    if (n > 0) answered = true;
    buffer.append(chunk.data(), n);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return n > 0;
    if (ec) throw std::system_error(ec);
    co_return true;
  }

  // Reads up to and including the blank line after the headers.
  asio::awaitable<std::string> read_head(std::uint64_t limit, const char* limit_name) {
    while (true) {
      const size_t end = buffer.find("\r\n\r\n");
      if (limit && end != std::string::npos && end + 4 > limit) {
        throw HttpError(std::string("response headers exceed ") + limit_name + " (" + std::to_string(limit) + " bytes)");
      }
      if (end != std::string::npos) {
        std::string head = buffer.substr(0, end + 2);
        buffer.erase(0, end + 4);
        co_return head;
      }
      if (limit && buffer.size() > limit) {
        throw HttpError(std::string("response headers exceed ") + limit_name + " (" + std::to_string(limit) + " bytes)");
      }
      const bool more = co_await fill();
      if (!more) throw HttpError("connection closed before the response headers were complete");
    }
  }

  asio::awaitable<void> need(size_t bytes) {
    while (buffer.size() < bytes) {
      const bool more = co_await fill();
      if (!more) throw HttpError("connection closed in the middle of the response (truncated)");
    }
  }

  // Pongs and close replies: a peer that has already gone needs neither.
  asio::awaitable<void> write_control(std::string frame) {
    try {
      co_await write(frame);
    } catch (const std::system_error&) {
    }
  }

  void close() {
    stopped_ = true;
    reusable = false;
    asio::error_code ignored;
    stream_->next_layer().close(ignored);
  }

  bool connected() const { return connected_; }

  // Whether an idle connection is still open with nothing unread: a server that closed it, or
  // sent anything, has ended it for us.
  bool alive() {
    if (!connected_ || stopped_ || !buffer.empty()) return false;
    char byte;
    const ssize_t n = ::recv(stream_->next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  const Target& target() const { return target_; }
  std::string buffer;
  bool answered = false;  // whether any byte arrived since the last request was sent
  bool reusable = false;

 private:
  asio::io_context& io_;
  asio::ssl::context& tls_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  Target target_;
  bool connected_ = false;
  bool stopped_ = false;
};

HttpResponse parse_head(const std::string& head) {
  HttpResponse response;
  const size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
    throw HttpError("malformed HTTP status line");
  }
  response.status = std::strtol(status_line.c_str() + 9, nullptr, 10);
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    response.headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  return response;
}

std::string request_head(const std::string& method, const Target& t, const HttpHeaders& headers) {
  std::string head = method + " " + t.path + " HTTP/1.1\r\nHost: " + t.host_header + "\r\n";
  head += "User-Agent: vantorel/0.12.1\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head;
}

// One request's run on a loop: the deadline and the reason it was cut short, if it was.
struct Drive {
  enum Abort { kNone, kTimeout, kCancel };
  explicit Drive(asio::io_context& io) : deadline(io) {}
  asio::steady_timer deadline;
  Session* session = nullptr;  // while the work runs
  int abort = kNone;

  // Closing the socket makes the pending read or write fail at once.
  void stop(int why) {
    if (!session || abort != kNone) return;
    abort = why;
    session->close();
  }
};

using Clock = std::chrono::steady_clock;

// What the request ended with, as perform() reports it: null, or its error.
std::exception_ptr drive_outcome(const HttpRequest& request, int abort, std::exception_ptr error) {
  const std::string where = redact_url(request.url);
  if (abort == Drive::kCancel || (error && request.cancelled && request.cancelled())) {
    return std::make_exception_ptr(RequestCancelled("request to " + where + " cancelled"));
  }
  if (abort == Drive::kTimeout) {
    return std::make_exception_ptr(HttpError("request to " + where + " timed out after " +
                                             std::to_string(request.timeout_seconds) + " s (timeout_seconds)"));
  }
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return std::make_exception_ptr(HttpError("request to " + where + " failed: " + e.what()));
  } catch (...) {
    return std::current_exception();
  }
}

// Runs `work` on `io`, closing the session when `deadline` passes. `on_end` gets the outcome.
// `request` and `session` must outlive the run.
std::shared_ptr<Drive> start_drive(asio::io_context& io, const HttpRequest& request, Session& session,
                                   std::optional<Clock::time_point> deadline, asio::awaitable<void> work,
                                   std::function<void(std::exception_ptr)> on_end) {
  auto drive = std::make_shared<Drive>(io);
  drive->session = &session;
  if (deadline) {
    drive->deadline.expires_at(*deadline);
    drive->deadline.async_wait([drive](asio::error_code ec) {
      if (!ec) drive->stop(Drive::kTimeout);
    });
  }
  asio::co_spawn(io, std::move(work), [drive, &request, on_end = std::move(on_end)](std::exception_ptr e) {
    drive->deadline.cancel();
    drive->session = nullptr;
    on_end(drive_outcome(request, drive->abort, e));
  });
  return drive;
}

std::optional<Clock::time_point> deadline_of(const HttpRequest& request) {
  if (request.timeout_seconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::seconds(request.timeout_seconds);
}

// Runs `work` on a private io_context on this thread, closing the session when the deadline
// passes or the request is cancelled.
void drive(const HttpRequest& request, Session& session, asio::io_context& io, asio::awaitable<void> work) {
  if (request.cancelled && request.cancelled()) throw RequestCancelled("request to " + redact_url(request.url) + " cancelled");
  std::exception_ptr outcome;
  auto run = start_drive(io, request, session, deadline_of(request), std::move(work),
                         [&](std::exception_ptr e) { outcome = std::move(e); });
  std::function<void()> unregister;
  if (request.on_wake) {
    unregister = request.on_wake([&io, &request, weak = std::weak_ptr<Drive>(run)] {
      asio::post(io, [&request, weak] {
        auto drive = weak.lock();
        if (drive && request.cancelled && request.cancelled()) drive->stop(Drive::kCancel);
      });
    });
  }
  io.run();
  if (unregister) unregister();
  if (outcome) std::rethrow_exception(outcome);
}

// Skips a chunked body's trailers, which nothing here needs, as far as they have arrived: the
// answer is complete, so nothing more is waited for. Whether the connection is left clean.
bool skip_trailers(Session& s) {
  while (true) {
    const size_t eol = s.buffer.find("\r\n");
    if (eol == std::string::npos) return false;
    s.buffer.erase(0, eol + 2);
    if (eol == 0) return true;
  }
}

// Returns whether the body had a length of its own, rather than running to the connection's end.
asio::awaitable<bool> read_body(Session& s, HttpResponse& response, std::uint64_t limit,
                                const HttpClient::BodySink& sink) {
  // These have no body, whatever the headers say.
  if (response.status == 204 || response.status == 304 || response.status < 200) co_return true;
  const bool ok = response.status >= 200 && response.status < 300;
  std::uint64_t received = 0;
  auto emit = [&](std::string_view bytes) {
    received += bytes.size();
    if (limit && received > limit) {
      throw HttpError("response exceeds max_stream_response_bytes (" + std::to_string(limit) + " bytes)");
    }
    if (ok && sink) {
      sink(bytes);
    } else {
      response.body.append(bytes);
    }
  };
  const std::string encoding = find_header(response.headers, "transfer-encoding");
  const std::string length = find_header(response.headers, "content-length");
  if (encoding.find("chunked") != std::string::npos) {
    while (true) {
      size_t eol;
      while ((eol = s.buffer.find("\r\n")) == std::string::npos) {
        if (s.buffer.size() > 1024) throw HttpError("malformed chunked encoding");
        const bool more = co_await s.fill();
        if (!more) throw HttpError("connection closed in the middle of the response (truncated)");
      }
      char* end = nullptr;
      const unsigned long long size = std::strtoull(s.buffer.c_str(), &end, 16);
      if (end == s.buffer.c_str()) throw HttpError("malformed chunked encoding");
      s.buffer.erase(0, eol + 2);
      if (size == 0) co_return skip_trailers(s);
      if (limit && size > limit) {
        throw HttpError("response exceeds max_stream_response_bytes (" + std::to_string(limit) + " bytes)");
      }
      co_await s.need(size + 2);
      emit(std::string_view(s.buffer.data(), size));
      s.buffer.erase(0, size + 2);
    }
  } else if (!length.empty()) {
    std::uint64_t left = std::strtoull(length.c_str(), nullptr, 10);
    while (left > 0) {
      if (s.buffer.empty()) {
        const bool more = co_await s.fill();
        if (!more) throw HttpError("connection closed in the middle of the response (truncated)");
      }
      const size_t take = static_cast<size_t>(std::min<std::uint64_t>(left, s.buffer.size()));
      emit(std::string_view(s.buffer.data(), take));
      s.buffer.erase(0, take);
      left -= take;
    }
    co_return true;
  } else {
    bool more = true;
    while (more) {
      if (!s.buffer.empty()) emit(s.buffer);
      s.buffer.clear();
      more = co_await s.fill();
    }
  }
  co_return false;
}

// Frame opcodes.
constexpr unsigned kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

std::string client_frame(unsigned opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
  }
  unsigned char mask[4];
  RAND_bytes(mask, sizeof mask);  // clients mask every frame
  frame.append(reinterpret_cast<char*>(mask), 4);
  const size_t start = frame.size();
  frame.append(payload);
  for (size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
  return frame;
}

// 1xx but 101, which switches protocols and is nothing to skip.
bool interim(const std::string& head) {
  return head.size() > 11 && head.compare(0, 5, "HTTP/") == 0 && head[9] == '1' && head.compare(9, 3, "101") != 0;
}

// Whether the server lets the connection serve another request after this response.
bool keeps_alive(const std::string& head, const HttpResponse& response) {
  if (head.rfind("HTTP/1.1 ", 0) != 0) return false;
  std::string connection = find_header(response.headers, "connection");
  for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return connection.find("close") == std::string::npos;
}

// Sends the request and reads the answer, over the session's kept-alive connection if it has one.
asio::awaitable<void> exchange(Session& session, const HttpRequest& request, HttpResponse& response,
                               const HttpClient::BodySink& sink) {
  // A kept connection reaches the same server; the path and the rest are this request's own.
  std::string head = request_head(request.method, parse_target(request.url), request.headers);
  head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  head += request.body;
  session.reusable = false;
  std::string response_head;
  for (bool reused = session.connected();; reused = false) {
    if (!reused) co_await session.connect();
    session.answered = false;
    bool stale = false;
    try {
      co_await session.write(head);
      response_head = co_await session.read_head(65536, "65536 bytes");
      // Interim answers (103 Early Hints) come before the one that counts.
      while (interim(response_head)) response_head = co_await session.read_head(65536, "65536 bytes");
    } catch (...) {
      // A kept-alive connection the server closed as the request went out ends before any
      // answer: the request goes once more, over a fresh connection, as libcurl does.
      if (!reused || session.answered) throw;
      stale = true;
    }
    if (!stale) break;
    if (!session.renew()) throw RequestCancelled("request stopped");  // drive_outcome says which
  }
  response = parse_head(response_head);
  const bool framed = co_await read_body(session, response, request.max_response_bytes, sink);
  session.reusable = framed && session.buffer.empty() && keeps_alive(response_head, response);
}

// Opens the WebSocket, sends the request as one message and hands the messages received on.
asio::awaitable<void> websocket_exchange(Session& session, const HttpRequest& request, const std::string& url,
                                         WebSocketLimits limits, HttpResponse& response,
                                         const NativeClient::MessageSink& on_message) {
  co_await session.connect();
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key = base64(nonce, sizeof nonce);
  HttpHeaders headers;
  for (const auto& header : request.headers) {
    if (!iequals(header.first, "content-type") && !iequals(header.first, "accept")) headers.push_back(header);
  }
  std::string head = request_head("GET", session.target(), headers);
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
          "\r\n\r\n";
  co_await session.write(head);
  const std::string handshake = co_await session.read_head(limits.max_handshake_bytes, "ws_max_handshake_bytes");
  response = parse_head(handshake);
  if (response.status != 101) {
    co_await read_body(session, response, 65536, {});
    co_return;
  }
  if (!iequals(find_header(response.headers, "upgrade"), "websocket") ||
      find_header(response.headers, "sec-websocket-accept") != websocket_accept(key)) {
    throw HttpError("WebSocket handshake with " + redact_url(url) + " failed: bad Upgrade or Sec-WebSocket-Accept");
  }
  const std::string request_frame = client_frame(kText, request.body);
  co_await session.write(request_frame);

  std::string message;
  bool in_message = false;
  unsigned message_opcode = kText;
  while (true) {
    co_await session.need(2);
    const auto b0 = static_cast<unsigned char>(session.buffer[0]);
    const auto b1 = static_cast<unsigned char>(session.buffer[1]);
    const bool fin = b0 & 0x80;
    const unsigned opcode = b0 & 0x0F;
    if (b0 & 0x70) throw HttpError("WebSocket frame uses an extension that was not negotiated");
    if (b1 & 0x80) throw HttpError("WebSocket server sent a masked frame");
    std::uint64_t length = b1 & 0x7F;
    size_t header = 2;
    if (length == 126) {
      co_await session.need(4);
      length = (static_cast<unsigned char>(session.buffer[2]) << 8) | static_cast<unsigned char>(session.buffer[3]);
      header = 4;
    } else if (length == 127) {
      co_await session.need(10);
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(session.buffer[2 + i]);
      header = 10;
    }
    if (length > limits.max_frame_payload_bytes) {
      throw HttpError("WebSocket frame of " + std::to_string(length) + " bytes exceeds ws_max_frame_payload_bytes (" +
                      std::to_string(limits.max_frame_payload_bytes) + ")");
    }
    if (opcode >= 0x8 && (length > 125 || !fin)) throw HttpError("malformed WebSocket control frame");
    co_await session.need(header + length);
    std::string_view payload(session.buffer.data() + header, static_cast<size_t>(length));
    if (opcode == kClose) {
      co_await session.write_control(client_frame(kClose, payload.substr(0, std::min<size_t>(payload.size(), 2))));
      co_return;
    }
    if (opcode == kPing) {
      co_await session.write_control(client_frame(kPong, payload));
    } else if (opcode == kPong) {
      // unsolicited pongs are allowed and mean nothing
    } else if (opcode == kText || opcode == kBinary || opcode == kContinuation) {
      if ((opcode == kContinuation) != in_message) throw HttpError("WebSocket message fragments out of order");
      if (opcode != kContinuation) {
        message.clear();
        message_opcode = opcode;
      }
      if (message.size() + payload.size() > limits.max_message_payload_bytes) {
        throw HttpError("WebSocket message exceeds ws_max_message_payload_bytes (" +
                        std::to_string(limits.max_message_payload_bytes) + ")");
      }
      message.append(payload);
      in_message = !fin;
      if (fin && message_opcode == kText && on_message(message)) {
        session.buffer.erase(0, header + static_cast<size_t>(length));
        co_await session.write_control(client_frame(kClose, std::string("\x03\xe8", 2)));
        co_return;
      }
    } else {
      throw HttpError("WebSocket frame with unknown opcode " + std::to_string(opcode));
    }
    session.buffer.erase(0, header + static_cast<size_t>(length));
  }
}

// A connection kept for the next request, with the event loop it is bound to when it has one of
// its own (blocking requests run each on the calling thread's loop).
struct KeptSession {
  std::unique_ptr<asio::io_context> io;  // null on the client's event loop
  std::unique_ptr<Session> session;      // before `io` goes
  bool alive() { return session->alive(); }
};

// As libcurl's default, so both transports keep connections alike.
constexpr std::chrono::seconds kMaxIdleAge{118};

}  // namespace

// Connections the blocking requests left open.
struct NativeClient::Parked {
  explicit Parked(std::size_t per_server) : idle(per_server, kMaxIdleAge) {}
  std::mutex mutex;
  IdleConnections<KeptSession> idle;  // guarded by mutex
};

// The client's event loop: every asynchronous request runs on it as a coroutine.
struct NativeClient::Loop {
  struct Job {
    std::uint64_t id = 0;
    std::uint64_t ticket = 0;
    bool keep_alive = false;  // an HTTP request, whose connection may serve the next
    HttpRequest request;
    std::string url;  // as reached: ws:// and wss:// in their http form
    std::function<asio::awaitable<void>(Job&)> work;
    HttpClient::BodySink sink;
    MessageSink on_message;
    WebSocketLimits limits;
    HttpResponse response;
    std::optional<Clock::time_point> deadline;
    std::unique_ptr<Session> session;
    std::shared_ptr<Drive> drive;
    HttpClient::Completion done;
    std::function<void()> unregister;

    ~Job() {
      if (unregister) unregister();
      // Only when the loop went away with the request unanswered.
      if (done) {
        done(std::make_exception_ptr(HttpError("request to " + redact_url(request.url) +
                                               " abandoned: its provider was closed while it was in flight")),
             {});
      }
    }
  };

  Loop(NativeClient& client, std::size_t limit)
      : client(client), slots(io.context(), limit), idle(limit, kMaxIdleAge) {}

  ~Loop() {
    io.stop();
    jobs.clear();  // each job answers its caller with an error as it goes
  }

  void start(std::unique_ptr<Job> job) {
    job->deadline = deadline_of(job->request);
    asio::post(io.context(), [this, job = std::move(job)]() mutable { admit(std::move(job)); });
  }

  void admit(std::unique_ptr<Job> owned) {
    Job& job = *owned;
    job.id = next_id++;
    const std::uint64_t id = job.id;
    jobs.emplace(id, std::move(owned));
    try {
      check_url(job.url, job.request.allow_insecure_loopback);
    } catch (...) {
      complete(id, std::current_exception());
      return;
    }
    if (job.request.on_wake) {
      // Runs on the cancelling thread: only the loop touches the job.
      job.unregister = job.request.on_wake([this, id] { asio::post(io.context(), [this, id] { cancel(id); }); });
    }
    if (job.request.cancelled && job.request.cancelled()) {
      cancel(id);
      return;
    }
    const std::uint64_t ticket = slots.enter(
        job.deadline, [this, id] { begin(*jobs.at(id)); },
        [this, id] {
          const HttpRequest& late = jobs.at(id)->request;
          complete(id, std::make_exception_ptr(HttpError(
                           "request to " + redact_url(late.url) + " timed out after " +
                           std::to_string(late.timeout_seconds) + " s (timeout_seconds): all " +
                           std::to_string(slots.limit()) + " max_concurrent_requests were in flight the whole time")));
        });
    // A request that could not start is gone already.
    if (auto it = jobs.find(id); it != jobs.end()) it->second->ticket = ticket;
  }

  void begin(Job& job) {
    const std::uint64_t id = job.id;
    try {
      Target target = parse_target(job.url);
      if (job.keep_alive) {
        if (auto kept = idle.take(target.server())) job.session = std::move(kept->session);
      }
      if (!job.session) job.session = std::make_unique<Session>(io.context(), client.tls(), std::move(target));
    } catch (...) {
      complete(id, std::current_exception());
      slots.give_back();
      return;
    }
    job.drive = start_drive(io.context(), job.request, *job.session, job.deadline, job.work(job),
                            [this, id](std::exception_ptr error) {
                              keep_connection(id, error);
                              complete(id, std::move(error));
                              slots.give_back();
                            });
  }

  void keep_connection(std::uint64_t id, const std::exception_ptr& error) {
    auto it = jobs.find(id);
    if (error || it == jobs.end() || !it->second->keep_alive) return;
    std::unique_ptr<Session>& session = it->second->session;
    if (!session || !session->reusable) return;
    const std::string server = session->target().server();
    idle.put(server, KeptSession{nullptr, std::move(session)});
  }

  void cancel(std::uint64_t id) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    Job& job = *it->second;
    if (!job.request.cancelled || !job.request.cancelled()) return;
    if (job.drive) {
      job.drive->stop(Drive::kCancel);  // the run ends with RequestCancelled
      return;
    }
    slots.withdraw(job.ticket);
    complete(id, std::make_exception_ptr(RequestCancelled("request to " + redact_url(job.request.url) + " cancelled")));
  }

  void complete(std::uint64_t id, std::exception_ptr error) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    jobs.erase(it);
    HttpClient::Completion done = std::move(job->done);
    HttpResponse response = error ? HttpResponse{} : std::move(job->response);
    job.reset();
    done(std::move(error), std::move(response));
  }

  NativeClient& client;
  IoThread io;  // before what is bound to it, so it is stopped and destroyed last
  RequestSlots slots;
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> jobs;
  std::uint64_t next_id = 1;
  IdleConnections<KeptSession> idle;  // bound to `io`, so it goes before it
};

NativeClient::NativeClient(std::size_t max_concurrent_requests)
    : max_concurrent_requests_(max_concurrent_requests),
      parked_(std::make_unique<Parked>(max_concurrent_requests)) {}
NativeClient::~NativeClient() = default;

NativeClient::Loop& NativeClient::loop() {
  std::call_once(loop_once_, [this] { loop_ = std::make_unique<Loop>(*this, max_concurrent_requests_); });
  return *loop_;
}

void NativeClient::perform_async(HttpRequest request, HttpClient::BodySink sink, HttpClient::Completion done) {
  auto job = std::make_unique<Loop::Job>();
  job->url = request.url;
  job->request = std::move(request);
  job->sink = std::move(sink);
  job->done = std::move(done);
  job->keep_alive = true;
  job->work = [](Loop::Job& j) { return exchange(*j.session, j.request, j.response, j.sink); };
  loop().start(std::move(job));
}

void NativeClient::websocket_async(HttpRequest request, WebSocketLimits limits, MessageSink on_message,
                                   HttpClient::Completion done) {
  auto job = std::make_unique<Loop::Job>();
  job->url = http_form(request.url);
  job->request = std::move(request);
  job->limits = limits;
  job->on_message = std::move(on_message);
  job->done = std::move(done);
  job->work = [](Loop::Job& j) {
    return websocket_exchange(*j.session, j.request, j.url, j.limits, j.response, j.on_message);
  };
  loop().start(std::move(job));
}

asio::ssl::context& NativeClient::tls() {
  std::call_once(tls_once_, [this] {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_->set_default_verify_paths();
    tls_->set_verify_mode(asio::ssl::verify_peer);
  });
  return *tls_;
}

HttpResponse NativeClient::perform(const HttpRequest& request, const HttpClient::BodySink& sink) {
  check_url(request.url, request.allow_insecure_loopback);
  Target target = parse_target(request.url);
  const std::string server = target.server();
  std::optional<KeptSession> kept;
  {
    std::lock_guard lock(parked_->mutex);
    kept = parked_->idle.take(server);
  }
  if (kept) {
    kept->io->restart();
  } else {
    kept.emplace();
    kept->io = std::make_unique<asio::io_context>(1);
    kept->session = std::make_unique<Session>(*kept->io, tls(), std::move(target));
  }
  HttpResponse response;
  drive(request, *kept->session, *kept->io, exchange(*kept->session, request, response, sink));
  if (kept->session->reusable) {
    std::lock_guard lock(parked_->mutex);
    parked_->idle.put(server, std::move(*kept));
  }
  return response;
}

HttpResponse NativeClient::websocket(const HttpRequest& request, const WebSocketLimits& limits,
                                     const MessageSink& on_message) {
  const std::string url = http_form(request.url);
  check_url(url, request.allow_insecure_loopback);
  asio::io_context io;
  Session session(io, tls(), parse_target(url));
  HttpResponse response;
  drive(request, session, io, websocket_exchange(session, request, url, limits, response, on_message));
  return response;
}

}  // namespace vantorel::llm
