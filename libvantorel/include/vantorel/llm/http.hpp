#pragma once
// Blocking HTTP(S) requests over libcurl, for the LLM providers.
//
// Safety: HTTPS always verifies the peer certificate and the host name. Plain HTTP is refused
// unless the request allows it and the URL's host is a loopback address. Redirects are never
// followed, so a request cannot be steered away from the host that was checked. Header values
// (which carry API keys) never appear in an error message.
//
// An HttpClient is safe for concurrent use. A blocking request takes a connection from a small
// pool, so consecutive requests to one server reuse a kept-alive connection. Asynchronous requests
// run on one event loop that every client of the process shares, each client keeping all of its
// requests in flight at once, up to a cap, and reusing its kept-alive connections. After fork()
// the child starts with no connections and works as a new client would.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::graph {
class CancelToken;
}

namespace vantorel::llm {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; empty when absent.
std::string find_header(const HttpHeaders& headers, std::string_view name);

// Whether `a` and `b` are equal, ASCII letters compared without case (as header names and tokens).
bool iequals(std::string_view a, std::string_view b);

struct HttpResponse;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;
  std::string body;
  int timeout_seconds = 60;  // whole request; 0 or less means no limit
  bool allow_insecure_loopback = false;
  std::uint64_t max_response_bytes = 0;  // 0 means no limit
  // How an exceeded max_response_bytes is named in the error: the setting the caller offers its
  // users, or words saying the limit is fixed.
  std::string max_response_bytes_name = "max_stream_response_bytes";
  // How much of the body of a status other than 2xx (kept for an error message) is read; the rest
  // is left unread, the connection closed, and the response returned with what was kept. 0 reads
  // it all, within max_response_bytes. Honoured by HttpClient.
  std::uint64_t max_error_body_bytes = 0;
  // Polled while the request runs; returning true aborts it with RequestCancelled.
  std::function<bool()> cancelled;
  // Called from another thread (or never) with a function that wakes the request's wait at once,
  // so a cancellation need not wait for the next poll. The function stays valid until perform
  // returns; the registration is dropped by calling the returned function.
  std::function<std::function<void()>(std::function<void()> wake)> on_wake;
  // Asked on the thread that drives the request just before it first goes out on a connection:
  // false keeps it from going out at all, and it ends with RequestCancelled. Once it answered
  // true the server may read the request. Unset: the request goes out. Honoured by HttpClient.
  std::function<bool()> may_send;
  // Asked about a 2xx answer read whole before its connection is kept for another request: false
  // when the caller cannot use it, and the connection is closed (a server that sent what the
  // caller could not read may send more of it). Unset: any 2xx answer can be used.
  std::function<bool(const HttpResponse&)> usable;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;  // empty when the body went to a body sink
};

// Transport failures (connect, TLS, timeout, size limits) and refused URLs.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RequestCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a body sink that has all it needs from the body: the transfer ends at once, its
// connection is closed instead of being read to the end, and perform returns (or the completion
// receives) the response as it was received, its status and headers. No error: it derives from
// no exception class, so no handler of errors takes it by mistake. Honoured by HttpClient.
struct StopReading {};

// Makes `request` end with RequestCancelled as soon as `token` (which may be empty) is cancelled,
// before it starts or while it runs.
void cancel_with(HttpRequest& request, std::shared_ptr<graph::CancelToken> token);

// Throws HttpError when `url` may not be requested under `allow_insecure_loopback`.
void check_url(const std::string& url, bool allow_insecure_loopback);

// `url` with any user:password part removed, for messages.
std::string redact_url(const std::string& url);

// The error of a call whose connection to `where` closed after its request went out and before
// any answer: the request is not sent again, as the server may have read it.
std::string not_sent_again(const std::string& where);

// `text` with every occurrence of each non-empty secret replaced by "[redacted]", for messages
// that repeat what a server sent (which may echo the credentials it was given).
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// How many asynchronous requests one client keeps in flight at once unless told otherwise.
inline constexpr std::size_t kDefaultMaxConcurrentRequests = 1024;

// How many connections one client keeps idle for one server: a burst of calls would otherwise
// leave one open descriptor for each, until they age out. The rest close as their call ends.
inline constexpr std::size_t kMaxIdleConnectionsPerServer = 32;

class HttpClient {
 public:
  // Receives the body of a 2xx response as it arrives. Any other status is collected into
  // HttpResponse::body instead, for the error message.
  using BodySink = std::function<void(std::string_view)>;

  // Receives the response or the error of an asynchronous request, exactly once.
  using Completion = std::function<void(std::exception_ptr error, HttpResponse response)>;

  // `max_concurrent_requests` bounds the asynchronous requests in flight at once (0 means no
  // bound); later ones wait, in order, for one to end. Their timeout counts the wait.
  explicit HttpClient(std::size_t max_concurrent_requests = kDefaultMaxConcurrentRequests);
  // Requests still in flight fail with HttpError, soon after: their completions may run once
  // this returns.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request on the calling thread. Returns whatever status the server answered;
  // throws HttpError, RequestCancelled, or what `sink` threw.
  HttpResponse perform(const HttpRequest& request, const BodySink& sink = {});

  // Performs the request on the client's event loop and returns at once. `sink` and `done` run
  // on the loop's thread and must not block it for long. Cancellation is noticed through
  // `request.on_wake` (and `request.cancelled` before the request starts). Errors are those of
  // perform().
  void perform_async(HttpRequest request, BodySink sink, Completion done);

 private:
  struct Pool;  // this process's connections and event-loop state of the client

  std::unique_ptr<Pool> pool_;
};

}  // namespace vantorel::llm
