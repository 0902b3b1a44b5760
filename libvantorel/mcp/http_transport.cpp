// Streamable HTTP: every JSON-RPC message is one POST; the answer comes back either as a JSON
// body or as a server-sent event stream that carries it. The session id the server assigns at
// the handshake goes with every later request.

#include <mutex>

#include "mcp/session.hpp"
#include "vantorel/llm/http.hpp"

namespace vantorel::mcp {
namespace {

using Clock = std::chrono::steady_clock;

bool has_prefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The JSON-RPC messages in an event stream, in order.
std::vector<json> sse_messages(std::string_view body) {
  std::vector<json> out;
  std::string data;
  auto flush = [&] {
    if (data.empty()) return;
    try {
      out.push_back(parse_json(data));
    } catch (const std::exception&) {
      // an event that is not JSON-RPC carries nothing for us
    }
    data.clear();
  };
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? body.size() - start
                                                                             : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      flush();
    } else if (has_prefix(line, "data:")) {
      line.remove_prefix(5);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  flush();
  return out;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string url, MCPClientConfig config)
      : url_(std::move(url)), config_(std::move(config)) {
    try {
      llm::check_url(url_, /*allow_insecure_loopback=*/true);
    } catch (const llm::HttpError& error) {
      throw MCPError(std::string("cannot use MCP server URL: ") + error.what());
    }
  }

  json request(const json& message, std::chrono::milliseconds timeout) override {
    const std::string method = message.value("method", std::string("a request"));
    llm::HttpResponse response = post(message, method, timeout);
    if (method == "initialize") {
      std::string session = llm::find_header(response.headers, "Mcp-Session-Id");
      std::lock_guard lock(mutex_);
      session_id_ = session;
    }
    const std::string type = llm::find_header(response.headers, "Content-Type");
    std::vector<json> messages;
    if (type.find("text/event-stream") != std::string::npos) {
      messages = sse_messages(response.body);
    } else {
      try {
        json body = parse_json(response.body);
        if (body.is_array()) {
          for (auto& item : body) messages.push_back(std::move(item));
        } else {
          messages.push_back(std::move(body));
        }
      } catch (const JsonDepthError& error) {
        throw MCPError("MCP server at " + llm::redact_url(url_) + " answered " + method +
                       " with a body that " + error.detail());
      } catch (const std::exception&) {
        throw MCPError("MCP server at " + llm::redact_url(url_) + " answered " + method +
                       " with a body that is not JSON");
      }
    }
    for (auto& reply : messages) {
      if (reply.is_object() && !reply.contains("method") && reply.value("id", json()) == message.at("id")) {
        return std::move(reply);
      }
    }
    throw MCPError("MCP server at " + llm::redact_url(url_) + " sent no answer to " + method);
  }

  void notify(const json& message) override {
    post(message, message.value("method", std::string("a notification")), config_.request_timeout);
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
  }

 private:
  llm::HttpResponse post(const json& message, const std::string& method,
                         std::chrono::milliseconds timeout) {
    llm::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.body = dump_json(message);
    request.allow_insecure_loopback = true;  // check_url still refuses plain HTTP off loopback
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"}};
    {
      std::lock_guard lock(mutex_);
      if (!session_id_.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) {
        request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
      }
    }
    for (const auto& header : config_.headers) request.headers.push_back(header);
    if (config_.header_provider) {
      for (auto& header : config_.header_provider()) request.headers.push_back(std::move(header));
    }
    // The whole-request limit is whole seconds; the deadline below keeps the exact one.
    const auto deadline = Clock::now() + timeout;
    request.timeout_seconds = static_cast<int>(timeout.count() / 1000 + 2);
    request.cancelled = [deadline] { return Clock::now() >= deadline; };

    llm::HttpResponse response;
    try {
      response = client_.perform(request);
    } catch (const llm::RequestCancelled&) {
      throw MCPError(timeout_message(
          "MCP server at " + llm::redact_url(url_) + " to answer " + method, timeout));
    } catch (const llm::HttpError& error) {
      throw MCPError(std::string("MCP request ") + method + " failed: " + error.what());
    }
    if (response.status < 200 || response.status >= 300) {
      std::string body = response.body.substr(0, 300);
      throw MCPError("MCP server at " + llm::redact_url(url_) + " answered " + method +
                     " with HTTP " + std::to_string(response.status) +
                     (body.empty() ? std::string() : ": " + body));
    }
    return response;
  }

  std::string url_;
  MCPClientConfig config_;
  llm::HttpClient client_;
  std::mutex mutex_;
  std::string session_id_;
  std::string protocol_version_;
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(const std::string& url, MCPClientConfig config) {
  return std::make_unique<HttpTransport>(url, std::move(config));
}

}  // namespace vantorel::mcp
