#include "curl_transfer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel::llm {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

void curl_global_setup() {
  // curl_global_init is not thread-safe on every build; do it once before any handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransfer::CurlTransfer(CURL* easy, const HttpRequest& request, const HttpClient::BodySink& sink,
                           CurlSockets& sockets)
    : easy_(easy), request_(request), sink_(sink), sockets_(sockets), serial_(sockets.new_transfer()) {
  for (const auto& [name, value] : request.headers) {
    headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
  }
  headers_ = curl_slist_append(headers_, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Over HTTP/2, libcurl 7.88 starts a stream the server refused or left above a GOAWAY again
  // down the same path, with the same words, as a request whose connection died after the server
  // read it: nothing tells the safe case from the billed one. HTTP/1.1 leaves only the latter,
  // which is never sent again.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.allow_insecure_loopback ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // libcurl looks the name up on a thread of its own and, when the transfer ends first (deadline,
  // cancel, Ctrl-C), waits for that thread unless told to leave it; a left thread frees what it
  // holds itself once getaddrinfo gives up, within resolv.conf's timeout x attempts.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "vantorel/0.12.1 libcurl");
  if (request.timeout_seconds > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds) * 1000L);
  }
  // Plain http goes to loopback only (check_url), and a proxy on the way would read the request,
  // credentials included, in clear text. https honours curl's proxy variables.
  if (!is_https(request.url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // The trust configuration the engine's own client takes from OpenSSL's defaults; curl reads
  // neither variable by itself. Unset, both fall back to the system's store.
  if (const char* file = variable("SSL_CERT_FILE")) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (const char* dir = variable("SSL_CERT_DIR")) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_send);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

CurlTransfer::~CurlTransfer() {
  curl_slist_free_all(headers_);
  curl_slist_free_all(resolve_);
}

void CurlTransfer::use_addresses(const std::string& host, const std::vector<std::string>& addresses) {
  std::string port;
  if (CURLU* u = curl_url()) {
    if (curl_url_set(u, CURLUPART_URL, request_.url.c_str(), 0) == CURLUE_OK) {
      char* out = nullptr;
      if (curl_url_get(u, CURLUPART_PORT, &out, CURLU_DEFAULT_PORT) == CURLUE_OK && out) port = out;
      curl_free(out);
    }
    curl_url_cleanup(u);
  }
  if (port.empty() || addresses.empty()) return;
  std::string list;
  for (const std::string& address : addresses) {
    if (!list.empty()) list += ',';
    list += address.find(':') == std::string::npos ? address : "[" + address + "]";
  }
  // libcurl may key its cache by a fully qualified name with or without the root's dot.
  std::vector<std::string> names{host};
  if (host.size() > 1 && host.back() == '.') names.push_back(host.substr(0, host.size() - 1));
  curl_slist_free_all(resolve_);
  resolve_ = nullptr;
  for (const std::string& name : names) resolve_ = curl_slist_append(resolve_, (name + ":" + port + ":" + list).c_str());
  curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
}

void CurlTransfer::limit_time(long ms) { curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L); }

// A request that is not idempotent goes out at most once. When a kept connection closes before
// any answer, curl sends the request again on its own, though the server may have read it and
// acted on it; here the call fails instead, and the caller's retry policy decides whether to
// repeat it. Go net/http resends only a request of which nothing was written; curl does not tell
// how much was, so nothing is. curl checks a kept connection before reusing it, so one the server
// closed while it was idle still costs the call nothing. Every way curl starts over asks here.
bool CurlTransfer::refuse_to_start_over() {
  if (sends_ == 0 || request_.method == "GET") return false;
  resend_refused_ = true;
  return true;
}

int CurlTransfer::on_send(void* user, char* remote_ip, char*, int remote_port, int local_port) {
  auto* t = static_cast<CurlTransfer*>(user);
  if (t->refuse_to_start_over()) return CURL_PREREQFUNC_ABORT;
  // What waits on a kept connection before the request goes is no answer to it: a late second
  // answer to an earlier request, say. Read now, it would be taken for this request's.
  if (t->sockets_.stale(t->serial_, remote_ip, remote_port, local_port)) {
    t->stale_connection_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->sends_ == 0 && t->request_.may_send && !t->request_.may_send()) {
    t->send_refused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->sends_;
  return CURL_PREREQFUNC_OK;
}

bool CurlTransfer::start_over_fresh() {
  if (!stale_connection_ || error_) return false;
  stale_connection_ = false;
  response_ = HttpResponse{};
  received_ = 0;
  status_ = -1;
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  return true;
}

// A resend opens its connection before it asks on_send: refusing here spares the server a
// connection (and a TLS handshake) that would carry nothing.
curl_socket_t CurlTransfer::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<CurlTransfer*>(user);
  if (t->refuse_to_start_over()) return CURL_SOCKET_BAD;
  return t->sockets_.open(t->serial_, address->family, address->socktype, address->protocol);
}

size_t CurlTransfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // No request asks for an upgrade: what would follow a 101 is another protocol's, or an answer
    // meant for no one, and libcurl would read it to the connection's end.
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1, 4) == "101 ") {
      t->unrequested_upgrade_ = true;
      return 0;  // aborts the transfer, and the connection with it
    }
    t->response_.headers.clear();  // a new response (after 100 Continue, say) starts afresh
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response_.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t CurlTransfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const size_t n = size * count;
  if (t->status_ < 0) curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &t->status_);
  t->received_ += n;
  const std::uint64_t limit = t->request_.max_response_bytes;
  if (limit && t->received_ > limit) {
    t->too_large_ = true;
    return 0;  // aborts the transfer
  }
  const bool ok = t->status_ >= 200 && t->status_ < 300;
  if (ok && t->sink_) {
    // An exception must not unwind through libcurl's C frames: keep it, abort, rethrow later.
    try {
      t->sink_(std::string_view(data, n));
    } catch (const StopReading&) {
      t->stopped_ = true;
      return 0;  // aborts the transfer, and closes its connection
    } catch (...) {
      t->error_ = std::current_exception();
      return 0;
    }
    return n;
  }
  const std::uint64_t keep = t->request_.max_error_body_bytes;
  if (!ok && keep && t->response_.body.size() + n > keep) {
    t->response_.body.append(data, static_cast<size_t>(keep - t->response_.body.size()));
    t->stopped_ = true;
    return 0;
  }
  t->response_.body.append(data, n);
  return n;
}

HttpResponse CurlTransfer::outcome(CURLcode code) {
  if (error_) std::rethrow_exception(error_);
  const std::string where = redact_url(request_.url);
  if (unrequested_upgrade_) {
    throw HttpError(where + " answered 101 Switching Protocols to a request that asked for no upgrade; the "
                    "connection is closed and not used again");
  }
  if (too_large_) {
    throw HttpError("response from " + where + " exceeds " + request_.max_response_bytes_name + " (" +
                    std::to_string(request_.max_response_bytes) + " bytes)");
  }
  if (stopped_) {
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
    return std::move(response_);
  }
  if (send_refused_) {
    throw RequestCancelled("request to " + where + " cancelled before it was sent");
  }
  if (resend_refused_) {
    throw HttpError(not_sent_again(where));
  }
  if (code == CURLE_OUT_OF_MEMORY && received_ == 0) {
    // How libcurl reports a header line past its limit; nothing else this large comes before the body.
    throw HttpError("request to " + where + " failed: the answer has a header line longer than the " +
                    std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB that libcurl accepts (or memory ran out)");
  }
  if (code != CURLE_OK) {
    std::string detail = error_text_[0] ? error_text_ : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError("request to " + where + " timed out after " + std::to_string(request_.timeout_seconds) +
                      " s (timeout_seconds): " + detail);
    }
    throw HttpError("request to " + where + " failed: " + detail);
  }
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
  const bool ok = response_.status >= 200 && response_.status < 300;
  if (ok && request_.usable && !request_.usable(response_)) close_kept_connection();
  return std::move(response_);
}

// libcurl has already put the connection back in its cache, and takes nothing but a socket that
// ended for its liveness check: shut down, the connection is dropped before it carries another
// request, so a server that sent what the caller could not read cannot answer that one with more.
// Called on the thread that drives the transfer, before any other transfer can take the connection.
void CurlTransfer::close_kept_connection() {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD) {
    ::shutdown(socket, SHUT_RDWR);
  }
}

}  // namespace vantorel::llm
