// Streamable HTTP: every JSON-RPC message is one POST; the answer comes back either as a JSON
// body or as a server-sent event stream that carries it, and, before it, any requests the server
// makes of the client while it works (their replies are POSTs of their own, a few at a time:
// see server_replies.hpp). A call returns once its answer is in hand: the rest of a
// stream (which a server may keep open for notifications) is left unread and the connection
// closed. The session id the server assigns at the handshake goes with every later request, a
// session the server has forgotten is started anew, and a DELETE ends the session when the
// transport goes away. Every exchange runs on the shared event loop, as a coroutine on the
// caller's executor; a caller that gives up wakes its request, which ends at once.

#include "vantorel/core/coroutine_warnings.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mcp/server_replies.hpp"
#include "mcp/session.hpp"
#include "vantorel/core/per_process.hpp"
#include "vantorel/llm/http.hpp"
#include "vantorel/llm/http_awaitable.hpp"
#include "vantorel/llm/sse.hpp"

namespace vantorel::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Credentials seen in headers; kept bounded, as a header provider may hand out a fresh token for
// every request.
constexpr std::size_t kMaxRememberedSecrets = 64;
// Values this short are no credentials, and redacting them would garble every message.
constexpr std::size_t kMinSecretLength = 4;
constexpr std::chrono::milliseconds kEndSessionTimeout{5000};
// A session id goes back in a header: visible ASCII only, and no longer than this, which holds
// UUIDs, hashes and signed tokens and stays well inside the header limits of common servers.
constexpr std::size_t kMaxSessionIdBytes = 4096;
// Of an error answer's body, enough for the message (which shows 300 characters of it).
constexpr std::uint64_t kErrorBodyBytes = 4096;
// Replies to the server's own requests (pings): each in flight holds a connection, and a server
// takes one with a 202 at once. What waits beyond those is bounded as over stdio; past it the
// server's requests go unanswered.
constexpr std::size_t kMaxRepliesInFlight = 8;
constexpr std::size_t kMaxWaitingReplyBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kReplyTimeout{5000};

// What the reply reader refuses in a body; the transport names the server and the request.
class BodyRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a request its caller gave up on is woken: the HTTP client hands over the function that
// wakes it, and the request asks `abandoned` when woken. Whether it went out is settled under the
// lock with the abandon: a request abandoned first never goes out.
struct Flight {
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::function<void()> wake;  // guarded by mutex
  bool sent = false;           // the request went out, and the server may have read it; guarded by mutex

  void abandon() {
    std::function<void()> now;
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      now = wake;
    }
    if (now) now();
  }

  // Asked as a message of this flight goes out (`own`: the request itself, not a new session's
  // handshake made for it).
  bool may_send(bool own) {
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    if (own) sent = true;
    return true;
  }

  bool went_out() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

std::string too_large(const char* what) {
  return std::string("with ") + what + " larger than the MCP client's fixed limit of " +
         std::to_string(kMaxMessageBytes) + " bytes (32 MiB) for one message";
}

// Why the server's session id cannot be sent back in a header; empty when it can.
std::string session_id_problem(std::string_view id) {
  if (id.size() > kMaxSessionIdBytes) {
    return "is " + std::to_string(id.size()) + " bytes long (at most " + std::to_string(kMaxSessionIdBytes) +
           " are accepted)";
  }
  for (unsigned char c : id) {
    if (c < 0x21 || c > 0x7e) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02X", c);
      return std::string("holds the byte ") + byte + " (only visible ASCII, 0x21 to 0x7E, is allowed)";
    }
  }
  return {};
}

// The body of a 2xx answer as it arrives: JSON-RPC messages out of an event stream as each event
// completes, or one JSON document (a message or a batch) once the body is whole. Throws
// BodyRefused for what cannot be a message.
class ReplyReader {
 public:
  using Sink = std::function<void(json)>;
  explicit ReplyReader(Sink sink) : sink_(std::move(sink)) {}

  void feed(std::string_view bytes) {
    if (mode_ != Mode::kUnknown) {
      feed_known(bytes);
      return;
    }
    // The content type is not at hand while the body streams; a JSON document starts with '{'
    // or '[', an event stream with a field name, a comment or a blank line. A leading byte order
    // mark is dropped, as event streams are read.
    pending_.append(bytes);
    if (!bom_checked_) {
      if (pending_.size() < kByteOrderMark.size() && kByteOrderMark.substr(0, pending_.size()) == pending_) return;
      if (pending_.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) pending_.erase(0, kByteOrderMark.size());
      bom_checked_ = true;
    }
    const auto first = std::find_if(pending_.begin(), pending_.end(),
                                    [](unsigned char c) { return !std::isspace(c); });
    if (first == pending_.end()) {
      pending_.clear();  // blank lines begin no message
      return;
    }
    mode_ = *first == '{' || *first == '[' ? Mode::kJson : Mode::kEvents;
    std::string start = std::move(pending_);
    pending_.clear();
    feed_known(start);
  }

  // The body has ended: parses a JSON body and passes on an event cut short.
  void finish() {
    if (mode_ == Mode::kEvents) {
      try {
        events_.finish([this](const llm::SseEvent& event) { on_event(event); });
      } catch (const std::length_error&) {
        throw BodyRefused(too_large("an event"));
      }
      return;
    }
    if (mode_ == Mode::kUnknown) return;  // an empty body
    json body = parse(pending_, "a body");
    pending_.clear();
    if (body.is_array()) {
      for (auto& item : body) sink_(std::move(item));
    } else {
      sink_(std::move(body));
    }
  }

 private:
  enum class Mode { kUnknown, kJson, kEvents };

  static json parse(const std::string& text, const char* what) {
    try {
      return parse_json(text);
    } catch (const JsonDepthError& error) {
      throw BodyRefused(std::string("with ") + what + " that " + error.detail());
    } catch (const std::exception&) {
      throw BodyRefused(std::string("with ") + what + " that is not JSON");
    }
  }

  void feed_known(std::string_view bytes) {
    if (mode_ == Mode::kJson) {
      if (pending_.size() + bytes.size() > kMaxMessageBytes) throw BodyRefused(too_large("a body"));
      pending_.append(bytes);
      return;
    }
    try {
      events_.feed(bytes, [this](const llm::SseEvent& event) { on_event(event); });
    } catch (const std::length_error&) {
      throw BodyRefused(too_large("an event"));
    }
  }

  void on_event(const llm::SseEvent& event) {
    // Only message events carry JSON-RPC; other types are the server's own business.
    if (event.data.empty() || !(event.event.empty() || event.event == "message")) return;
    sink_(parse(event.data, "an event"));
  }

  Sink sink_;
  Mode mode_ = Mode::kUnknown;
  bool bom_checked_ = false;
  std::string pending_;
  llm::SseParser events_{kMaxMessageBytes, kMaxMessageBytes};
};

class HttpTransport final : public Transport, public std::enable_shared_from_this<HttpTransport> {
 public:
  HttpTransport(std::string url, MCPClientConfig config)
      : url_(std::move(url)), config_(std::move(config)) {
    try {
      llm::check_url(url_, /*allow_insecure_loopback=*/true);
    } catch (const llm::HttpError& error) {
      throw MCPError(std::string("cannot use MCP server URL: ") + error.what());
    }
    for (const auto& [name, value] : config_.headers) remember_secret(value);
  }

  ~HttpTransport() override {
    // A fork child's copy ends nothing: the session is its parent's (and the lock below may have
    // been held by a parent's thread at the fork).
    if (generation_ != process_generation()) return;
    const std::string session = current_session();
    if (session.empty()) return;
    try {
      // Sent on the shared event loop and not waited for: whoever drops the client (a thread
      // holding the GIL, say) goes on at once. The client lives until the answer, whatever it is:
      // a server that does not let clients end sessions answers 405, and a server that is gone
      // ends the session when it times it out.
      llm::HttpRequest request = make_request("DELETE", "", session, std::min(config_.request_timeout, kEndSessionTimeout));
      request.cancelled = nullptr;
      client_->perform_async(std::move(request), {}, [client = client_](std::exception_ptr, llm::HttpResponse) {});
    } catch (...) {
      // the process is exiting, or a header provider failed: the server times the session out
    }
  }

  void start(const json& message, std::chrono::milliseconds timeout, const asio::any_io_executor& executor,
             Reply done) override {
    auto id = message.find("id");
    if (id == message.end()) {
      // A notification: the server's 202 is all there is to wait for.
      send(dump_json(message), message.value("method", std::string("a notification")), current_session(), timeout,
           std::move(done));
      return;
    }
    auto flight = std::make_shared<Flight>();
    const std::string key = dump_json(*id);
    {
      std::lock_guard lock(mutex_);
      flights_[key] = flight;
    }
    // The exchange keeps the transport alive: its caller may give up and drop the client first.
    auto self = shared_from_this();
    asio::co_spawn(executor, run(self, message, timeout, flight),
                   [self, key, done = std::move(done)](std::exception_ptr error, json reply) {
                     {
                       std::lock_guard lock(self->mutex_);
                       self->flights_.erase(key);
                     }
                     if (done) done(std::move(error), std::move(reply));
                   });
  }

  void abandon(const json& id, const std::string& /*method*/) override {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(mutex_);
      auto it = flights_.find(dump_json(id));
      if (it == flights_.end()) return;
      flight = it->second;
    }
    flight->abandon();
  }

  std::string timeout_text(const std::string& method, std::chrono::milliseconds timeout) const override {
    return timeout_message(where() + " to answer " + method, timeout);
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
  }

  std::string redact(std::string text) const override {
    std::lock_guard lock(mutex_);
    return llm::redact_secrets(std::move(text), {secrets_.begin(), secrets_.end()});
  }

 private:
  std::string current_session() const {
    std::lock_guard lock(mutex_);
    return session_id_;
  }

  std::string where() const { return "MCP server at " + llm::redact_url(url_); }

  static asio::awaitable<json> run(std::shared_ptr<HttpTransport> self, json message,
                                   std::chrono::milliseconds timeout, std::shared_ptr<Flight> flight) {
    co_await self->renew_forgotten_session(timeout, flight);
    co_return co_await self->exchange(std::move(message), timeout, flight, /*own=*/true);
  }

  // One request and its answer, within the session in force. `own`: the flight's request, which
  // the server is told it is no longer waited for when it went out and ends unanswered at its
  // caller's abandon or at its deadline, whichever came first.
  asio::awaitable<json> exchange(json message, std::chrono::milliseconds timeout, std::shared_ptr<Flight> flight,
                                 bool own) {
    const std::string method = message.value("method", std::string("a request"));
    const json id = message.at("id");
    const std::string session = current_session();
    std::optional<json> answer;
    ReplyReader reader([&](json reply) {
      if (!reply.is_object()) return;
      if (reply.contains("method")) {
        // The server asks something of us before it answers; it waits for the reply.
        if (auto ours = answer_server_request(reply)) replies()->offer(session, dump_json(*ours));
        return;
      }
      if (!answer && reply.value("id", json()) == id) answer = std::move(reply);
    });
    const auto deadline = Clock::now() + timeout;
    llm::HttpRequest request = make_request("POST", dump_json(message), session, timeout);
    request.cancelled = [cancelled = std::move(request.cancelled), flight] {
      return flight->abandoned || cancelled();
    };
    request.may_send = [flight, own] { return flight->may_send(own); };
    request.on_wake = [flight](std::function<void()> wake) -> std::function<void()> {
      {
        std::lock_guard lock(flight->mutex);
        flight->wake = wake;
      }
      if (flight->abandoned) wake();
      return [flight] {
        std::lock_guard lock(flight->mutex);
        flight->wake = nullptr;
      };
    };
    llm::HttpResponse response;
    try {
      try {
        try {
          response = co_await llm::perform_awaitable(*client_, std::move(request), [&](std::string_view bytes) {
            reader.feed(bytes);
            // What follows the answer (notifications, or nothing on a stream left open) is not ours.
            if (answer) throw llm::StopReading{};
          });
        } catch (...) {
          if (own && !answer && flight->went_out() && (flight->abandoned || Clock::now() >= deadline)) {
            cancel_at_server(id, method, session);
          }
          throw;
        }
      } catch (const llm::RequestCancelled&) {
        throw MCPError(timeout_text(method, timeout));
      } catch (const llm::HttpError& error) {
        throw MCPError(redact(std::string("MCP request ") + method + " failed: " + error.what()));
      }
      check_status(response, method, session);
      if (!answer) reader.finish();
    } catch (const BodyRefused& refused) {
      throw MCPError(redact(where() + " answered " + method + " " + refused.what()));
    }
    if (method == "initialize") start_session(message, response);
    if (!answer) throw MCPError(where() + " sent no answer to " + method);
    co_return std::move(*answer);
  }

  // Tells the server that request `id` is no longer waited for; not waited for either.
  void cancel_at_server(const json& id, const std::string& method, const std::string& session) {
    if (auto notice = cancel_notice(id, method)) {
      send(dump_json(*notice), "notifications/cancelled", session,
           std::min(config_.request_timeout, kEndSessionTimeout), {});
    }
  }

  // Takes up the session the server assigned in its answer to `handshake`.
  void start_session(const json& handshake, const llm::HttpResponse& response) {
    std::string session = llm::find_header(response.headers, "Mcp-Session-Id");
    // Never repeated in the message: it is the server's text, and may be anything.
    if (std::string problem = session_id_problem(session); !problem.empty()) {
      throw MCPError(where() + " assigned a session id that " + problem +
                     ", which this client cannot send back in a header; the server must issue ids of "
                     "at most " + std::to_string(kMaxSessionIdBytes) + " visible ASCII characters");
    }
    std::lock_guard lock(mutex_);
    session_id_ = std::move(session);
    handshake_ = handshake;
  }

  // A server answers 404 to a session id it no longer knows (it restarted, or ended the
  // session). The client then starts a new session with the handshake it made before; the request
  // that met the 404 is not sent again, as the server may have read it.
  void forget_session(const std::string& session) {
    std::lock_guard lock(mutex_);
    if (session_id_ != session) return;  // another request's 404 was first
    session_id_.clear();
    protocol_version_.clear();
    session_forgotten_ = true;
  }

  asio::awaitable<void> renew_forgotten_session(std::chrono::milliseconds timeout, std::shared_ptr<Flight> flight) {
    json handshake;
    for (bool mine = false; !mine;) {
      {
        std::lock_guard lock(mutex_);
        if (!session_forgotten_ || !handshake_) co_return;
        mine = !renewing_;
        renewing_ = true;
        handshake = *handshake_;
      }
      if (mine) break;
      // Another request is starting the new session; this one goes out in it.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
      if (flight->abandoned) throw MCPError(timeout_text("a new session", timeout));
    }
    std::exception_ptr failure;
    try {
      co_await renew(std::move(handshake), timeout, flight);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    renewing_ = false;
    if (failure) std::rethrow_exception(failure);
  }

  asio::awaitable<void> renew(json handshake, std::chrono::milliseconds timeout, std::shared_ptr<Flight> flight) {
    json answer = co_await exchange(std::move(handshake), timeout, flight, /*own=*/false);
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) {
      throw MCPError(redact(where() + " refused a new session after it had forgotten the old one: " +
                            dump_json(answer.value("error", json())).substr(0, 300) +
                            "; build a new MCPClient once the server is ready"));
    }
    auto version = result->find("protocolVersion");
    set_protocol_version(version != result->end() && version->is_string() ? version->get<std::string>() : "");
    send(dump_json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}), "notifications/initialized",
         current_session(), timeout, {});
    std::lock_guard lock(mutex_);
    session_forgotten_ = false;
  }

  // Sends a message that gets no answer of its own (a notification, a reply to the server) on the
  // shared event loop; `done`, if any, learns how it went.
  void send(std::string body, const std::string& what, const std::string& session,
            std::chrono::milliseconds timeout, Reply done) {
    llm::HttpRequest request;
    try {
      request = make_request("POST", std::move(body), session, timeout);
    } catch (...) {
      if (done) done(std::current_exception(), json());
      return;
    }
    // The client lives until the answer, as the transport need not.
    client_->perform_async(std::move(request), {},
                           [client = client_, done = std::move(done), what, session,
                            where = where()](std::exception_ptr error, llm::HttpResponse response) {
                             if (!done) return;
                             if (!error && (response.status < 200 || response.status >= 300)) {
                               error = std::make_exception_ptr(MCPError(
                                   where + " answered " + what + " with HTTP " + std::to_string(response.status)));
                             } else if (error) {
                               try {
                                 std::rethrow_exception(error);
                               } catch (const std::exception& failure) {
                                 error = std::make_exception_ptr(
                                     MCPError("MCP request " + what + " failed: " + failure.what()));
                               }
                             }
                             done(error, json());
                           });
  }

  // Made at the first request of the server: it needs this transport's shared pointer.
  std::shared_ptr<ServerReplies> replies() {
    std::lock_guard lock(mutex_);
    if (!replies_) {
      // Weak: the replies in flight keep the queue alive, not the transport. A reply that finds
      // the transport gone is dropped; the session ends with it.
      auto reply = [weak = weak_from_this()](std::string session, std::string body, std::function<void()> finished) {
        auto self = weak.lock();
        if (!self) {
          finished();
          return;
        }
        // Once, whichever way the send ends: a count given back twice would let more out.
        auto once = [finished = std::move(finished), ended = std::make_shared<std::atomic<bool>>(false)] {
          if (!ended->exchange(true)) finished();
        };
        try {
          self->send(std::move(body), "a reply to the server", session,
                     std::min(self->config_.request_timeout, kReplyTimeout),
                     [once](std::exception_ptr, json) { once(); });
        } catch (...) {
          once();  // the event loop refused the work
        }
      };
      replies_ = std::make_shared<ServerReplies>(kMaxRepliesInFlight, kMaxWaitingReplyBytes, std::move(reply));
    }
    return replies_;
  }

  // Remembers a header value, and the credential after its scheme ("Bearer <token>"), which a
  // server may echo on its own.
  void remember_secret(const std::string& value) {
    std::vector<std::string> found = {value};
    if (auto space = value.find(' '); space != std::string::npos) found.push_back(value.substr(space + 1));
    std::lock_guard lock(mutex_);
    for (auto& secret : found) {
      if (secret.size() < kMinSecretLength) continue;
      if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) continue;
      secrets_.push_back(std::move(secret));
      if (secrets_.size() > kMaxRememberedSecrets) secrets_.pop_front();
    }
    // Longer secrets first, so a token inside a longer value never leaves the rest standing.
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  // Throws MCPError for an answer other than 2xx.
  void check_status(const llm::HttpResponse& response, const std::string& method, const std::string& session) {
    if (response.status >= 200 && response.status < 300) return;
    if (response.status == 404 && !session.empty()) {
      forget_session(session);
      throw MCPError(where() + " answered " + method +
                     " with HTTP 404: it no longer knows this client's session (it restarted, or ended "
                     "the session). The request was not sent again; the client's next call starts a new "
                     "session, without what the server kept for the old one");
    }
    // Redacted before it is cut, so no part of a credential is left at the cut.
    std::string body = redact(response.body).substr(0, 300);
    throw MCPError(redact(where() + " answered " + method + " with HTTP " + std::to_string(response.status) +
                          (body.empty() ? std::string() : ": " + body)));
  }

  llm::HttpRequest make_request(const std::string& verb, std::string body, const std::string& session,
                                std::chrono::milliseconds timeout) {
    llm::HttpRequest request;
    request.method = verb;
    request.url = url_;
    request.body = std::move(body);
    request.allow_insecure_loopback = true;  // check_url still refuses plain HTTP off loopback
    request.max_error_body_bytes = kErrorBodyBytes;
    request.headers = {{"Accept", "application/json, text/event-stream"}};
    if (verb == "POST") request.headers.emplace_back("Content-Type", "application/json");
    if (!session.empty()) request.headers.emplace_back("Mcp-Session-Id", session);
    {
      std::lock_guard lock(mutex_);
      if (!protocol_version_.empty()) {
        request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
      }
    }
    for (const auto& header : config_.headers) request.headers.push_back(header);
    if (config_.header_provider) {
      for (auto& header : config_.header_provider()) {
        remember_secret(header.second);
        request.headers.push_back(std::move(header));
      }
    }
    // The whole-request limit is whole seconds; the deadline below keeps the exact one.
    const auto deadline = Clock::now() + timeout;
    request.timeout_seconds = static_cast<int>(timeout.count() / 1000 + 2);
    request.cancelled = [deadline] { return Clock::now() >= deadline; };
    return request;
  }

  std::string url_;
  MCPClientConfig config_;
  // Shared with the request that ends the session, which outlives the transport.
  std::shared_ptr<llm::HttpClient> client_ = std::make_shared<llm::HttpClient>();
  const std::uint64_t generation_ = process_generation();
  mutable std::mutex mutex_;
  std::string session_id_;        // guarded by mutex_
  std::string protocol_version_;  // guarded by mutex_
  std::optional<json> handshake_;  // the initialize request made; guarded by mutex_
  bool session_forgotten_ = false;  // the server answered 404 to the session id; guarded by mutex_
  bool renewing_ = false;           // a request is starting the new session; guarded by mutex_
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // requests in flight, by id; guarded by mutex_
  std::shared_ptr<ServerReplies> replies_;  // once made; guarded by mutex_
  std::deque<std::string> secrets_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<Transport> make_http_transport(const std::string& url, MCPClientConfig config) {
  return std::make_shared<HttpTransport>(url, std::move(config));
}

}  // namespace vantorel::mcp
