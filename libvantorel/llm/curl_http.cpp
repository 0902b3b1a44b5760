#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>

#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  // curl_global_init is not thread-safe on every build; do it once before any handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string text(out);
    curl_free(out);
    return text;
  }
};

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

// One kept-alive connection cache. With the multi interface the cache lives in the multi handle,
// so the pair travels together.
struct Connection {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Connection() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

struct Transfer {
  CURL* easy = nullptr;
  const HttpClient::BodySink* sink = nullptr;
  HttpResponse* response = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  long status = -1;
  bool too_large = false;
  std::exception_ptr error;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();  // a new response (after 100 Continue, say) starts afresh
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->status < 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  t->received += n;
  if (t->limit && t->received > t->limit) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  const bool ok = t->status >= 200 && t->status < 300;
  if (ok && t->sink && *t->sink) {
    // An exception must not unwind through libcurl's C frames: keep it, abort, rethrow later.
    try {
      (*t->sink)(std::string_view(data, n));
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

}  // namespace

std::string find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

std::string redact_url(const std::string& url) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "<invalid URL>";
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);  // query strings may carry keys (?key=...)
  return u.get(CURLUPART_URL);
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  static const std::string kRedacted = "[redacted]";
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + kRedacted.size())) {
      text.replace(pos, secret.size(), kRedacted);
    }
  }
  return text;
}

void check_url(const std::string& url, bool allow_insecure_loopback) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw HttpError("invalid URL '" + redact_url(url) + "': give an absolute http(s) URL");
  }
  const std::string scheme = u.get(CURLUPART_SCHEME);
  if (scheme == "https") return;
  if (scheme == "http") {
    if (!is_loopback_host(u.get(CURLUPART_HOST))) {
      throw HttpError("refusing plain HTTP to " + redact_url(url) +
                      ": use https (plain http is allowed only to a loopback host with "
                      "allow_insecure_loopback=True)");
    }
    if (!allow_insecure_loopback) {
      throw HttpError("refusing plain HTTP to " + redact_url(url) +
                      ": pass allow_insecure_loopback=True to talk to a local server without TLS");
    }
    return;
  }
  throw HttpError("unsupported URL scheme '" + scheme + "' in " + redact_url(url) +
                  ": use https");
}

struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mutex

  std::unique_ptr<Connection> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Connection>();
    if (!c->multi || !c->easy) throw HttpError("could not create an HTTP handle (out of memory?)");
    return c;
  }
  void release(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex);
    if (idle.size() < 16) idle.push_back(std::move(c));
  }
};

HttpClient::HttpClient() : pool_(std::make_unique<Pool>()) { global_init(); }
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request, const BodySink& sink) {
  check_url(request.url, request.allow_insecure_loopback);
  std::unique_ptr<Connection> conn = pool_->acquire();
  CURL* easy = conn->easy;
  curl_easy_reset(easy);

  HttpResponse response;
  Transfer transfer;
  transfer.easy = easy;
  transfer.sink = &sink;
  transfer.response = &response;
  transfer.limit = request.max_response_bytes;

  curl_slist* headers = nullptr;
  struct SlistGuard {
    curl_slist*& list;
    ~SlistGuard() { curl_slist_free_all(list); }
  } guard{headers};
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.allow_insecure_loopback ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "vantorel/0.12.1 libcurl");
  if (request.timeout_seconds > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds) * 1000L);
  }
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  CURLM* multi = conn->multi;
  curl_multi_add_handle(multi, easy);
  std::function<void()> unregister;
  if (request.on_wake) unregister = request.on_wake([multi] { curl_multi_wakeup(multi); });

  bool cancelled = false;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK || !running) break;
    if (request.cancelled && request.cancelled()) {
      cancelled = true;
      break;
    }
    // The timeout bounds how late a cancellation without a wake-up is noticed.
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  if (unregister) unregister();
  CURLcode code = CURLE_OK;
  bool done = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      code = msg->data.result;
      done = true;
    }
  }
  curl_multi_remove_handle(multi, easy);
  const std::string where = redact_url(request.url);
  if (cancelled || (!done && request.cancelled && request.cancelled())) {
    // The half-read connection is closed with the handle; a fresh one replaces it.
    throw RequestCancelled("request to " + where + " cancelled");
  }
  if (transfer.error) {
    pool_->release(std::move(conn));
    std::rethrow_exception(transfer.error);
  }
  if (transfer.too_large) {
    throw HttpError("response from " + where + " exceeds max_stream_response_bytes (" +
                    std::to_string(request.max_response_bytes) + " bytes)");
  }
  if (code != CURLE_OK) {
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError("request to " + where + " timed out after " +
                      std::to_string(request.timeout_seconds) + " s (timeout_seconds): " + detail);
    }
    throw HttpError("request to " + where + " failed: " + detail);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  pool_->release(std::move(conn));
  return response;
}

}  // namespace vantorel::llm
