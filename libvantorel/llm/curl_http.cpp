#include <arpa/inet.h>
#include <unistd.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "curl_lookups.hpp"
#include "curl_multi_loop.hpp"
#include "curl_transfer.hpp"
#include "process_loop.hpp"
#include "vantorel/core/wait_interrupt.hpp"
#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

namespace {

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
  CurlSockets sockets;  // of the cache's connections: outlives the handles, which close them
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Connection() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  static int on_close_socket(void* self, curl_socket_t fd) {
    static_cast<Connection*>(self)->sockets.closed(fd);
    return ::close(fd);
  }
};

}  // namespace

std::string find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string not_sent_again(const std::string& where) {
  return "connection to " + where +
         " closed after the request was sent and before any answer came; it is not sent again, as the server "
         "may have read it (a retry policy on the node decides whether to call again)";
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

namespace {

// The client in one process: the blocking requests' connections and the asynchronous requests'
// event-loop state.
struct Local {
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mutex
  std::shared_ptr<CurlMultiLoop> loop;            // made on first use; guarded by net::fork_guard()
  std::shared_ptr<CurlLookups> lookups;           // made on first use; guarded by net::fork_guard()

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

}  // namespace

struct HttpClient::Pool {
  explicit Pool(std::size_t max_concurrent_requests) : max_concurrent_requests(max_concurrent_requests) {}

  ~Pool() {
    std::shared_ptr<CurlMultiLoop> gone;
    {
      std::lock_guard lock(net::fork_guard());
      if (local && generation != net::fork_generation()) net::abandon(std::move(local));
      if (local) gone = std::move(local->loop);
    }
    if (gone) gone->shut_down();
  }

  // This process's state, made on first use. A fork child's connections are its own: what it
  // inherited (the parent's connections) is left as it is.
  std::shared_ptr<Local> here() {
    std::lock_guard lock(net::fork_guard());
    if (local && generation != net::fork_generation()) net::abandon(std::move(local));
    if (!local) {
      local = std::make_shared<Local>();
      generation = net::fork_generation();
    }
    return local;
  }

  std::shared_ptr<CurlMultiLoop> loop() {
    std::shared_ptr<Local> state = here();
    std::lock_guard lock(net::fork_guard());
    if (!state->loop) {
      state->loop = std::make_shared<CurlMultiLoop>(net::shared_loop(), max_concurrent_requests, lookups(*state));
    }
    return state->loop;
  }

  // Call it holding net::fork_guard().
  static std::shared_ptr<CurlLookups> lookups(Local& state) {
    if (!state.lookups) state.lookups = std::make_shared<CurlLookups>(net::shared_loop());
    return state.lookups;
  }

  std::shared_ptr<CurlLookups> lookups() {
    std::shared_ptr<Local> state = here();
    std::lock_guard lock(net::fork_guard());
    return lookups(*state);
  }

  const std::size_t max_concurrent_requests;
  std::shared_ptr<Local> local;  // guarded by net::fork_guard()
  std::uint64_t generation = 0;  // of local; guarded by net::fork_guard()
};

HttpClient::HttpClient(std::size_t max_concurrent_requests)
    : pool_(std::make_unique<Pool>(max_concurrent_requests)) {
  curl_global_setup();
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request, const BodySink& sink) {
  check_url(request.url, request.allow_insecure_loopback);
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> host = CurlLookups::host_to_find(request);
  CurlLookups::Addresses addresses;
  if (host) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (request.timeout_seconds > 0) deadline = started + std::chrono::seconds(request.timeout_seconds);
    try {
      addresses = pool_->lookups()->find_blocking(*host, request, deadline);
    } catch (const std::system_error& e) {
      throw HttpError("request to " + redact_url(request.url) + " failed: " + e.what());
    }
  }
  const std::shared_ptr<Local> pool = pool_->here();
  std::unique_ptr<Connection> conn = pool->acquire();
  CURL* easy = conn->easy;
  curl_easy_reset(easy);
  CurlTransfer transfer(easy, request, sink, conn->sockets);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Connection::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, conn.get());
  if (host) transfer.use_addresses(*host, addresses);
  if (request.timeout_seconds > 0) {
    transfer.limit_time(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(request.timeout_seconds) - (std::chrono::steady_clock::now() - started)).count()));
  }

  // A family the lookup did not have yet joins while nothing was sent: the transfer starts over
  // with every address, as libcurl cannot add one to a connect under way.
  std::shared_ptr<CurlLookups::RestWait> rest;
  if (host) rest = pool_->lookups()->rest_from_thread(*host);
  struct LeaveRest {
    const std::shared_ptr<CurlLookups>& lookups;
    std::shared_ptr<CurlLookups::RestWait>& rest;
    ~LeaveRest() {
      if (rest) lookups->leave(rest);
    }
  };
  const std::shared_ptr<CurlLookups> lookups = host ? pool_->lookups() : nullptr;
  LeaveRest leave_rest{lookups, rest};
  // The whole answer, once in, when it adds addresses; it is taken once.
  auto whole_answer = [&]() -> std::optional<CurlLookups::Addresses> {
    if (!rest) return std::nullopt;
    std::unique_lock lock(rest->mutex);
    if (!rest->done) return std::nullopt;
    CurlLookups::Addresses whole = std::move(rest->whole);
    lock.unlock();
    rest.reset();
    if (whole.size() <= addresses.size()) return std::nullopt;
    return whole;
  };
  auto left = [&] {
    return std::chrono::seconds(request.timeout_seconds) - (std::chrono::steady_clock::now() - started);
  };
  auto start_over = [&](CurlLookups::Addresses whole) {
    curl_multi_remove_handle(conn->multi, easy);
    addresses = std::move(whole);
    transfer.use_addresses(*host, addresses);
    if (request.timeout_seconds > 0) {
      transfer.limit_time(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left()).count()));
    }
    curl_multi_add_handle(conn->multi, easy);
  };

  CURLM* multi = conn->multi;
  curl_multi_add_handle(multi, easy);
  std::function<void()> unregister;
  if (request.on_wake) unregister = request.on_wake([multi] { curl_multi_wakeup(multi); });

  bool cancelled = false;
  CURLcode code = CURLE_OK;
  bool done = false;
  while (true) {
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi, &running) != CURLM_OK || !running) break;
      if (request.cancelled && request.cancelled()) {
        cancelled = true;
        break;
      }
      if (!transfer.sent()) {
        if (std::optional<CurlLookups::Addresses> whole = whole_answer()) start_over(std::move(*whole));
      }
      // The timeout bounds how late a cancellation without a wake-up is noticed.
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        code = msg->data.result;
        done = true;
      }
    }
    if (!cancelled && done && code == CURLE_COULDNT_CONNECT && !transfer.sent() && rest) {
      // Its connect failed with a family still asked: it waits for that family, within its time.
      while (rest && !(request.cancelled && request.cancelled()) && !wait_interrupted() &&
             (request.timeout_seconds <= 0 || left() > std::chrono::steady_clock::duration::zero())) {
        if (std::optional<CurlLookups::Addresses> whole = whole_answer()) {
          start_over(std::move(*whole));
          done = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!done) continue;
      cancelled = request.cancelled && request.cancelled();
    }
    if (cancelled || !done || !transfer.start_over_fresh()) break;
    // Nothing was sent: the request goes on a connection of its own, in the time it has left.
    curl_multi_remove_handle(multi, easy);
    if (request.timeout_seconds > 0) {  // what the first try left
      const auto left = std::chrono::seconds(request.timeout_seconds) - (std::chrono::steady_clock::now() - started);
      transfer.limit_time(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
    curl_multi_add_handle(multi, easy);
    done = false;
  }
  if (unregister) unregister();
  if (cancelled || (!done && request.cancelled && request.cancelled())) {
    // The half-read connection is closed with the handle; a fresh one replaces it.
    curl_multi_remove_handle(multi, easy);
    throw RequestCancelled("request to " + redact_url(request.url) + " cancelled");
  }
  // Read while the handle is still in its multi, which may close the connection it kept.
  std::exception_ptr failure = transfer.sink_error();
  HttpResponse response;
  if (!failure) {
    try {
      response = transfer.outcome(code);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  curl_multi_remove_handle(multi, easy);
  // What the sink threw leaves the connection sound; after a transport's failure it goes with
  // the handle.
  if (!failure || transfer.sink_error()) pool->release(std::move(conn));
  if (failure) std::rethrow_exception(failure);
  return response;
}

void HttpClient::perform_async(HttpRequest request, BodySink sink, Completion done) {
  std::shared_ptr<CurlMultiLoop> loop;
  try {
    loop = pool_->loop();
  } catch (...) {
    done(std::current_exception(), {});
    return;
  }
  loop->start(std::move(request), std::move(sink), std::move(done));
}

}  // namespace vantorel::llm
