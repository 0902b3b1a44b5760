// Streamable HTTP: every JSON-RPC message is one POST; the answer comes back either as a JSON
// body or as a server-sent event stream that carries it, and, before it, any requests the server
// makes of the client while it works. The session id the server assigns at the handshake goes
// with every later request, and a DELETE ends the session when the transport goes away.

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

#include "mcp/session.hpp"
#include "vantorel/llm/http.hpp"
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

// The body of a 2xx answer as it arrives: JSON-RPC messages out of an event stream as each event
// completes, or one JSON document (a message or a batch) once the body is whole.
class ReplyReader {
 public:
  using Sink = std::function<void(json)>;
  explicit ReplyReader(Sink sink) : sink_(std::move(sink)) {}

  void feed(std::string_view bytes) {
    if (mode_ == Mode::kUnknown) {
      // The content type is not at hand while the body streams; a JSON document starts with
      // '{' or '[', an event stream with a field name, a comment or a blank line.
      std::size_t first = 0;
      while (first < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[first]))) ++first;
      if (first == bytes.size()) {
        pending_.append(bytes);
        return;
      }
      mode_ = bytes[first] == '{' || bytes[first] == '[' ? Mode::kJson : Mode::kEvents;
      std::string start = std::move(pending_);
      start.append(bytes);
      pending_.clear();
      feed_known(start);
      return;
    }
    feed_known(bytes);
  }

  // Returns false when the body was not JSON; problem() then says what is wrong with it.
  bool finish() {
    if (mode_ == Mode::kEvents) {
      events_.finish([this](const llm::SseEvent& event) { on_event(event); });
      return true;
    }
    if (mode_ == Mode::kUnknown) return true;  // an empty body
    json body;
    try {
      body = parse_json(pending_);
    } catch (const JsonDepthError& error) {
      problem_ = error.detail();
      return false;
    } catch (const std::exception&) {
      return false;
    }
    if (body.is_array()) {
      for (auto& item : body) sink_(std::move(item));
    } else {
      sink_(std::move(body));
    }
    return true;
  }

  const std::string& problem() const { return problem_; }

 private:
  enum class Mode { kUnknown, kJson, kEvents };

  void feed_known(std::string_view bytes) {
    if (mode_ == Mode::kJson) {
      pending_.append(bytes);
    } else {
      events_.feed(bytes, [this](const llm::SseEvent& event) { on_event(event); });
    }
  }

  void on_event(const llm::SseEvent& event) {
    if (event.data.empty()) return;
    json message;
    try {
      message = parse_json(event.data);
    } catch (const std::exception&) {
      return;  // an event that is not JSON-RPC carries nothing for us
    }
    sink_(std::move(message));
  }

  Sink sink_;
  std::string problem_ = "is not JSON";
  Mode mode_ = Mode::kUnknown;
  std::string pending_;
  llm::SseParser events_;
};

class HttpTransport final : public Transport {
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
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = session_id_;
    }
    if (session.empty()) return;
    try {
      // A server that does not let clients end sessions answers 405; either way we are done.
      perform("DELETE", "", "the end of its session", std::min(config_.request_timeout, kEndSessionTimeout), {});
    } catch (...) {
      // the server is gone or refuses: its session ends when it times it out
    }
  }

  json request(const json& message, std::chrono::milliseconds timeout) override {
    const std::string method = message.value("method", std::string("a request"));
    const json& id = message.at("id");
    std::optional<json> answer;
    ReplyReader reader([&](json reply) {
      if (!reply.is_object()) return;
      if (reply.contains("method")) {
        // The server asks something of us before it answers; it waits for the reply.
        if (auto ours = answer_server_request(reply)) send_reply(*ours, timeout);
        return;
      }
      if (!answer && reply.value("id", json()) == id) answer = std::move(reply);
    });
    llm::HttpResponse response = post(message, method, timeout, [&](std::string_view bytes) {
      reader.feed(bytes);
    });
    if (method == "initialize") {
      std::string session = llm::find_header(response.headers, "Mcp-Session-Id");
      std::lock_guard lock(mutex_);
      session_id_ = session;
    }
    if (!reader.finish()) {
      throw MCPError("MCP server at " + llm::redact_url(url_) + " answered " + method +
                     " with a body that " + reader.problem());
    }
    if (!answer) throw MCPError("MCP server at " + llm::redact_url(url_) + " sent no answer to " + method);
    return std::move(*answer);
  }

  void notify(const json& message) override {
    post(message, message.value("method", std::string("a notification")), config_.request_timeout, {});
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
  void send_reply(const json& reply, std::chrono::milliseconds timeout) {
    try {
      post(reply, "a reply to the server", timeout, {});
    } catch (const MCPError&) {
      // the server stops waiting for it in its own time; the call's answer still comes
    }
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

  llm::HttpResponse post(const json& message, const std::string& method, std::chrono::milliseconds timeout,
                         const llm::HttpClient::BodySink& sink) {
    llm::HttpResponse response = perform("POST", dump_json(message), method, timeout, sink);
    if (response.status < 200 || response.status >= 300) {
      // Redacted before it is cut, so no part of a credential is left at the cut.
      std::string body = redact(response.body).substr(0, 300);
      throw MCPError(redact("MCP server at " + llm::redact_url(url_) + " answered " + method +
                            " with HTTP " + std::to_string(response.status) +
                            (body.empty() ? std::string() : ": " + body)));
    }
    return response;
  }

  // `what` names the request in messages.
  llm::HttpResponse perform(const std::string& verb, std::string body, const std::string& what,
                            std::chrono::milliseconds timeout, const llm::HttpClient::BodySink& sink) {
    llm::HttpRequest request;
    request.method = verb;
    request.url = url_;
    request.body = std::move(body);
    request.allow_insecure_loopback = true;  // check_url still refuses plain HTTP off loopback
    request.headers = {{"Accept", "application/json, text/event-stream"}};
    if (verb == "POST") request.headers.emplace_back("Content-Type", "application/json");
    {
      std::lock_guard lock(mutex_);
      if (!session_id_.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id_);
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

    try {
      return client_.perform(request, sink);
    } catch (const llm::RequestCancelled&) {
      throw MCPError(timeout_message(
          "MCP server at " + llm::redact_url(url_) + " to answer " + what, timeout));
    } catch (const llm::HttpError& error) {
      throw MCPError(redact(std::string("MCP request ") + what + " failed: " + error.what()));
    }
  }

  std::string url_;
  MCPClientConfig config_;
  llm::HttpClient client_;
  mutable std::mutex mutex_;
  std::string session_id_;
  std::string protocol_version_;
  std::deque<std::string> secrets_;
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(const std::string& url, MCPClientConfig config) {
  return std::make_unique<HttpTransport>(url, std::move(config));
}

}  // namespace vantorel::mcp
