#include "native_session.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "process_loop.hpp"

namespace vantorel::llm::native {

namespace {

std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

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
  const net::NameLookup::Endpoints endpoints = co_await lookup_.run(target_.host, target_.port);
  throw_if_stopped();
  // Asked before each address is tried: a stopped session tries no more.
  auto still_wanted = [this](const asio::error_code&, const tcp::endpoint&) { return !stopped_; };
  co_await asio::async_connect(socket(), endpoints, still_wanted, asio::use_awaitable);
  throw_if_stopped();
  socket().set_option(tcp::no_delay(true));
  if (target_.tls) {
    if (!SSL_set_tlsext_host_name(stream_->native_handle(), target_.host.c_str())) {
      throw HttpError("could not set the TLS server name for " + target_.host);
    }
    stream_->set_verify_mode(asio::ssl::verify_peer);
    stream_->set_verify_callback(asio::ssl::host_name_verification(target_.host));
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
  if (target_.tls) {
    co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  } else {
    co_await asio::async_write(*plain_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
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

asio::awaitable<std::string> Session::read_head(std::uint64_t limit, const char* limit_name) {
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
  asio::error_code ignored;
  socket().close(ignored);
}

void Session::throw_if_stopped() const {
  if (stopped_) throw RequestCancelled("request stopped");  // the caller knows and says why
}

bool Session::alive() {
  if (!connected_ || stopped_ || !buffer.empty()) return false;
  char byte;
  const ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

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

namespace {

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

}  // namespace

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

}  // namespace vantorel::llm::native
