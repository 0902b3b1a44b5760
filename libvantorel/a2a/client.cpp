/*
 * Implements a client for A2A agents: JSON-RPC 2.0 calls posted to the base URL, plus a GET of the
 * agent card. Each synchronous method runs its coroutine through run_to_completion. The coroutines
 * build requests with request_to and send them through perform, which turns a cancelled request
 * into CancelledException only when the caller's token was cancelled. Every reply is checked by
 * result_of before being converted into a Task or card. The card is cached under card_mutex_, and
 * the timeout is read afresh for each request.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/a2a/client.hpp"

#include <climits>
#include <cstdio>
#include <utility>

#include "vantorel/core/fresh_random.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/llm/http.hpp"
#include "vantorel/llm/http_awaitable.hpp"
#include "vantorel/llm/json_rpc_id.hpp"

namespace vantorel::a2a {

namespace {

// Enough for any card or task a sane agent sends; stops a hostile one from exhausting memory.
constexpr std::uint64_t kMaxResponseBytes = 32u << 20;
// kMaxResponseBytes is 32 << 20 = 33,554,432 bytes. This name travels with it in every request as
// max_response_bytes_name.
constexpr const char* kResponseLimitName = "the A2A client's fixed response limit";
// How much of what an agent sent a message repeats.
constexpr std::size_t kQuotedBytes = 300;

std::string new_message_id() {
  std::uint64_t hi = fresh_random();
  std::uint64_t lo = fresh_random();
  // The mask clears hi's version nibble and sets it to 4, and the next line forces lo's top two
  // bits to binary 10.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // 36 characters in the 8-4-4-4-12 layout plus the terminator fill buf exactly.
  char buf[37];
  // hi supplies the first three groups (32, 16 and 16 bits) and lo the last two (16 and 48 bits),
  // so each of the 128 bits appears exactly once.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xffff),
                static_cast<unsigned>(hi & 0xffff), static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

// Removes every trailing slash, for example "x//" becomes "x", so the card path is appended after
// exactly one slash.
std::string trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Maps zero or negative values to 0 and caps at INT_MAX: -5 gives 0, 30 gives 30, and 2^40 gives
// INT_MAX.
int clamp_timeout(std::int64_t seconds) {
  if (seconds <= 0) return 0;
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

// JsonDepthError is caught first so its own detail is kept. Any other JSON error is reported as
// "not JSON". Both become an A2AProtocolError naming what was being read.
json parse_body(const std::string& body, const std::string& what) {
  try {
    return parse_json(body);
  } catch (const JsonDepthError& error) {
    throw A2AProtocolError("malformed A2A " + what + ": the agent's answer " + error.detail());
  } catch (const json::exception&) {
    throw A2AProtocolError("malformed A2A " + what + ": the agent's answer is not JSON");
  }
}

// Serialises the value and cuts it at 300 bytes. A 1,000-byte error object is quoted as its first
// 300 bytes followed by "...".
std::string quoted(const json& value) {
  std::string text = dump_json(value);
  if (text.size() > kQuotedBytes) text = text.substr(0, kQuotedBytes) + "...";
  return text;
}

// The agent's error member as an exception. A JSON-RPC error object gives its message and code;
// anything else an agent puts there (a bare string, an object without a message) is kept as the
// agent's text, as that is all it said.
A2ARequestError agent_error(const std::string& method, const json& error) {
  // For {"code": -32601, "message": "no such method"} on message/send, this gives "A2A
  // message/send failed: no such method (code -32601)" with code -32601. A bare string, a
  // non-integer code or a non-object leaves the code at 0.
  std::string text;
  std::int64_t code = 0;
  bool has_code = false;
  if (error.is_string()) {
    text = error.get<std::string>();
  } else if (error.is_object()) {
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) {
      code = c->get<std::int64_t>();
      has_code = true;
    }
    auto m = error.find("message");
    // An object without a string message is quoted whole, including any code.
    text = m != error.end() && m->is_string() ? m->get<std::string>() : quoted(error);
  } else {
    text = quoted(error);
  }
  if (has_code) text += " (code " + std::to_string(code) + ")";
  return A2ARequestError("A2A " + method + " failed: " + text, code);
}

// Every request carries the clamped timeout, the response size limit with its name, and
// allow_insecure_loopback set to true.
llm::HttpRequest request_to(std::string url, std::int64_t timeout_seconds) {
  llm::HttpRequest request;
  request.url = std::move(url);
  request.timeout_seconds = clamp_timeout(timeout_seconds);
  request.allow_insecure_loopback = true;
  request.max_response_bytes = kMaxResponseBytes;
  request.max_response_bytes_name = kResponseLimitName;
  return request;
}

// The result of the JSON-RPC exchange `id`, from the agent's HTTP answer.
json result_of(const std::string& method, const std::string& base_url, std::int64_t id,
               const llm::HttpResponse& response) {
  const std::string what = method + " response";
  // Any status outside 200 to 299 fails before the body is parsed, and the HTTP status becomes the
  // error's code.
  if (response.status < 200 || response.status >= 300) {
    throw A2ARequestError("A2A " + method + " to " + llm::redact_url(base_url) +
                              " failed with HTTP status " + std::to_string(response.status) +
                              "; check that the base URL is the agent's JSON-RPC endpoint",
                          response.status);
  }
  json reply = parse_body(response.body, what);
  if (!reply.is_object()) throw A2AProtocolError("malformed A2A " + what + ": not an object");
  auto error = reply.find("error");
  const bool failed = error != reply.end() && !error->is_null();
  auto answered = reply.find("id");
  const bool no_id = answered == reply.end() || answered->is_null();
  // An agent that could not read the request answers its error with a null id.
  if (!(failed && no_id) && (no_id || *answered != json(id))) {
    throw A2AProtocolError("malformed A2A " + what + ": it answers request id " +
                           (answered == reply.end() ? std::string("(none)") : quoted(*answered)) +
                           ", not this request's id " + std::to_string(id) + "; the agent mixed up its answers");
  }
  // The id check runs first, so an error meant for another request is reported as a mix-up, not as
  // this call's failure.
  if (failed) throw agent_error(method, *error);
  auto result = reply.find("result");
  // A result member holding JSON null counts as present and is returned as null.
  if (result == reply.end()) throw A2AProtocolError("malformed A2A " + what + ": no result");
  return *result;
}

}  // namespace

// The base URL is stored as given. Only the agent card URL passes through trim_slash; JSON-RPC
// posts go to the URL unchanged.
A2AClient::A2AClient(std::string base_url)
    : base_url_(std::move(base_url)), http_(std::make_unique<llm::HttpClient>()) {}

A2AClient::~A2AClient() = default;

// Kept as a count of seconds. Each request reads it when the request is built, so a change applies
// to requests built afterwards.
void A2AClient::set_timeout(std::chrono::seconds timeout) {
  timeout_seconds_.store(timeout.count());
}

std::chrono::seconds A2AClient::timeout() const noexcept {
  return std::chrono::seconds(timeout_seconds_.load());
}

asio::awaitable<llm::HttpResponse> A2AClient::perform(llm::HttpRequest request, std::shared_ptr<CancelToken> cancel) {
  llm::cancel_with(request, cancel);
  try {
    co_return co_await llm::perform_awaitable(*http_, std::move(request));
  } catch (const llm::RequestCancelled&) {
    // With no token, or with a token that is not cancelled, the original RequestCancelled is
    // rethrown. The throw below is reached only when this catch falls through, because the try
    // returns otherwise.
    if (!cancel || !cancel->is_cancelled()) throw;
  }
  throw CancelledException("vantorel: run cancelled — while waiting for the A2A agent at " +
                           llm::redact_url(base_url_));
}

asio::awaitable<std::string> A2AClient::get(std::string url, std::shared_ptr<CancelToken> cancel) {
  llm::HttpRequest request = request_to(std::move(url), timeout_seconds_.load());
  request.method = "GET";
  request.headers = {{"Accept", "application/json"}};
  // The URL is copied before the request is moved into perform, so the error message can still
  // name it.
  const std::string asked = request.url;
  llm::HttpResponse response = co_await perform(std::move(request), std::move(cancel));
  if (response.status < 200 || response.status >= 300)
    throw A2ARequestError("A2A agent card request to " + llm::redact_url(asked) +
                              " failed with HTTP status " + std::to_string(response.status) +
                              "; check the agent's base URL",
                          response.status);
  co_return std::move(response.body);
}

// Passes only force, leaving the cancel token at its default.
AgentCard A2AClient::fetch_agent_card(bool force) { return run_to_completion(fetch_agent_card_async(force)); }

asio::awaitable<AgentCard> A2AClient::fetch_agent_card_async(bool force, std::shared_ptr<CancelToken> cancel) {
  if (!force) {
    std::optional<AgentCard> cached;
    {
      std::lock_guard lock(card_mutex_);
      // The card is copied out under the lock and returned after the lock is released.
      cached = card_;
    }
    if (cached) co_return std::move(*cached);
  }
  // Fetched outside the lock so a slow agent does not hold up other callers' cached reads.
  AgentCard card = agent_card_from_json(
      parse_body(co_await get(trim_slash(base_url_) + "/.well-known/agent-card.json", std::move(cancel)), "agent card"));
  {
    std::lock_guard lock(card_mutex_);
    // Concurrent forced fetches each store their own card, and the last one to finish stays
    // cached.
    card_ = card;
  }
  co_return card;
}

asio::awaitable<json> A2AClient::call(std::string method, json params, std::shared_ptr<CancelToken> cancel) {
  json envelope = json::object();
  envelope["jsonrpc"] = "2.0";
  // A fresh id for each call; result_of requires the reply to carry it back.
  const std::int64_t id = llm::json_rpc_id();
  envelope["id"] = id;
  envelope["method"] = method;
  envelope["params"] = std::move(params);

  llm::HttpRequest request = request_to(base_url_, timeout_seconds_.load());
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = dump_json(envelope);
  llm::HttpResponse response = co_await perform(std::move(request), std::move(cancel));
  co_return result_of(method, base_url_, id, response);
}

Task A2AClient::send_message_sync(const std::string& text, const std::string& task_id,
                                  const std::string& context_id) {
  return run_to_completion(send_message_async(text, task_id, context_id));
}

asio::awaitable<Task> A2AClient::send_message_async(std::string text, std::string task_id, std::string context_id,
                                                    std::shared_ptr<CancelToken> cancel) {
  // The outgoing message gets a fresh UUID. An empty task_id or context_id is left unset rather
  // than sent as an empty string.
  Message message;
  message.message_id = new_message_id();
  message.role = Role::User;
  message.parts.push_back(Part::text_part(std::move(text)));
  if (!task_id.empty()) message.task_id = task_id;
  if (!context_id.empty()) message.context_id = context_id;

  json params = json::object();
  params["message"] = to_json(message);
  params["configuration"] = json{{"blocking", true}};
  std::string method = "message/send";
  json result = co_await call(std::move(method), std::move(params), std::move(cancel));

  // A reply whose kind is "message" is wrapped as a Completed task whose history holds the sent
  // message and then the answer. The task's ids come from the answer, or else from the caller's
  // arguments, which may be empty.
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
      co_return task;
    }
  }
  // Any other result, including one that is not an object, is handed to task_from_json to parse.
  co_return task_from_json(result);
}

Task A2AClient::get_task(const std::string& task_id, int history_length) {
  return run_to_completion(get_task_async(task_id, history_length));
}

asio::awaitable<Task> A2AClient::get_task_async(std::string task_id, int history_length,
                                                std::shared_ptr<CancelToken> cancel) {
  json params = json::object();
  params["id"] = std::move(task_id);
  // A history_length of zero or less leaves historyLength out of the request.
  if (history_length > 0) params["historyLength"] = history_length;
  std::string method = "tasks/get";
  co_return task_from_json(co_await call(std::move(method), std::move(params), std::move(cancel)));
}

Task A2AClient::cancel_task(const std::string& task_id) { return run_to_completion(cancel_task_async(task_id)); }

// Has the same shape as get_task_async, but calls tasks/cancel and never sends historyLength.
asio::awaitable<Task> A2AClient::cancel_task_async(std::string task_id, std::shared_ptr<CancelToken> cancel) {
  json params = json::object();
  params["id"] = std::move(task_id);
  std::string method = "tasks/cancel";
  co_return task_from_json(co_await call(std::move(method), std::move(params), std::move(cancel)));
}

}  // namespace vantorel::a2a
