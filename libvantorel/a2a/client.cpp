#include "vantorel/a2a/client.hpp"

#include <climits>
#include <cstdio>
#include <utility>

#include "vantorel/core/fresh_random.hpp"
#include "vantorel/llm/http.hpp"

namespace vantorel::a2a {

namespace {

// Enough for any card or task a sane agent sends; stops a hostile one from exhausting memory.
constexpr std::uint64_t kMaxResponseBytes = 32u << 20;

std::string new_message_id() {
  std::uint64_t hi = fresh_random();
  std::uint64_t lo = fresh_random();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xffff),
                static_cast<unsigned>(hi & 0xffff), static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

std::string trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

int clamp_timeout(std::int64_t seconds) {
  if (seconds <= 0) return 0;
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

json parse_body(const std::string& body, const std::string& what) {
  try {
    return parse_json(body);
  } catch (const JsonDepthError& error) {
    throw A2AProtocolError("malformed A2A " + what + ": the agent's answer " + error.detail());
  } catch (const json::exception&) {
    throw A2AProtocolError("malformed A2A " + what + ": the agent's answer is not JSON");
  }
}

}  // namespace

A2AClient::A2AClient(std::string base_url)
    : base_url_(std::move(base_url)), http_(std::make_unique<llm::HttpClient>()) {}

A2AClient::~A2AClient() = default;

void A2AClient::set_timeout(std::chrono::seconds timeout) {
  timeout_seconds_.store(timeout.count());
}

std::chrono::seconds A2AClient::timeout() const noexcept {
  return std::chrono::seconds(timeout_seconds_.load());
}

std::string A2AClient::get(const std::string& url) {
  llm::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout_seconds = clamp_timeout(timeout_seconds_.load());
  request.allow_insecure_loopback = true;
  request.max_response_bytes = kMaxResponseBytes;
  llm::HttpResponse response = http_->perform(request);
  if (response.status < 200 || response.status >= 300)
    throw A2ARequestError("A2A agent card request to " + llm::redact_url(url) +
                              " failed with HTTP status " + std::to_string(response.status) +
                              "; check the agent's base URL",
                          response.status);
  return std::move(response.body);
}

AgentCard A2AClient::fetch_agent_card(bool force) {
  if (!force) {
    std::lock_guard lock(card_mutex_);
    if (card_) return *card_;
  }
  // Fetched outside the lock so a slow agent does not hold up other threads' cached reads.
  AgentCard card = agent_card_from_json(
      parse_body(get(trim_slash(base_url_) + "/.well-known/agent-card.json"), "agent card"));
  std::lock_guard lock(card_mutex_);
  card_ = card;
  return card;
}

json A2AClient::call(const std::string& method, json params) {
  json envelope = json::object();
  envelope["jsonrpc"] = "2.0";
  const std::int64_t id = next_id_.fetch_add(1);
  envelope["id"] = id;
  envelope["method"] = method;
  envelope["params"] = std::move(params);

  llm::HttpRequest request;
  request.method = "POST";
  request.url = base_url_;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = dump_json(envelope);
  request.timeout_seconds = clamp_timeout(timeout_seconds_.load());
  request.allow_insecure_loopback = true;
  request.max_response_bytes = kMaxResponseBytes;
  llm::HttpResponse response = http_->perform(request);

  const std::string what = method + " response";
  if (response.status < 200 || response.status >= 300) {
    throw A2ARequestError("A2A " + method + " to " + llm::redact_url(base_url_) +
                              " failed with HTTP status " + std::to_string(response.status) +
                              "; check that the base URL is the agent's JSON-RPC endpoint",
                          response.status);
  }
  json reply = parse_body(response.body, what);
  if (!reply.is_object()) throw A2AProtocolError("malformed A2A " + what + ": not an object");
  if (auto err = reply.find("error"); err != reply.end() && !err->is_null()) {
    std::string message = "unknown error";
    std::int64_t code = 0;
    if (err->is_object()) {
      if (auto m = err->find("message"); m != err->end() && m->is_string()) message = *m;
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer())
        code = c->get<std::int64_t>();
    }
    throw A2ARequestError("A2A " + method + " failed: " + message + " (code " +
                              std::to_string(code) + ")",
                          code);
  }
  auto result = reply.find("result");
  if (result == reply.end()) throw A2AProtocolError("malformed A2A " + what + ": no result");
  return *result;
}

Task A2AClient::send_message_sync(const std::string& text, const std::string& task_id,
                                  const std::string& context_id) {
  Message message;
  message.message_id = new_message_id();
  message.role = Role::User;
  message.parts.push_back(Part::text_part(text));
  if (!task_id.empty()) message.task_id = task_id;
  if (!context_id.empty()) message.context_id = context_id;

  json params = json::object();
  params["message"] = to_json(message);
  params["configuration"] = json{{"blocking", true}};
  json result = call("message/send", std::move(params));

  if (result.is_object()) {
    auto kind = result.find("kind");
    if (kind != result.end() && *kind == "message") {
      Message answer = message_from_json(result);
      Task task;
      task.id = answer.task_id.value_or(task_id);
      task.context_id = answer.context_id.value_or(context_id);
      task.status.state = TaskState::Completed;
      task.history.push_back(std::move(message));
      task.history.push_back(std::move(answer));
      return task;
    }
  }
  return task_from_json(result);
}

Task A2AClient::get_task(const std::string& task_id, int history_length) {
  json params = json::object();
  params["id"] = task_id;
  if (history_length > 0) params["historyLength"] = history_length;
  return task_from_json(call("tasks/get", std::move(params)));
}

Task A2AClient::cancel_task(const std::string& task_id) {
  json params = json::object();
  params["id"] = task_id;
  return task_from_json(call("tasks/cancel", std::move(params)));
}

}  // namespace vantorel::a2a
