#pragma once
// Client for one remote A2A agent (JSON-RPC 2.0 over HTTP, wire version 0.3), with blocking and
// coroutine forms of each call.
//
// Requests go to the base URL given at construction; the agent card is read from
// <base>/.well-known/agent-card.json. HTTPS is verified; plain HTTP is allowed to loopback hosts
// only. Every request runs on the process's shared HTTP event loop, in flight with the client's
// other requests (up to 1024 at once; later ones wait their turn) over its kept-alive
// connections: a call waiting for an agent holds no thread of its own, and the blocking forms
// hold only their caller's. An answer may be 32 MiB at most, a fixed limit.
//
// Safe for concurrent use: the timeout is atomic and the card cache is locked. The client must
// outlive the calls of its coroutine forms.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "vantorel/a2a/types.hpp"
#include "vantorel/core/cancel_token.hpp"

namespace vantorel::llm {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
}

namespace vantorel::a2a {

// The agent answered a request with a JSON-RPC error or an HTTP error status.
class A2ARequestError : public std::runtime_error {
 public:
  A2ARequestError(const std::string& message, std::int64_t code)
      : std::runtime_error(message), code_(code) {}
  // The JSON-RPC error code (0 when the agent's error carries none), or the HTTP status when the
  // request failed before JSON-RPC.
  std::int64_t code() const noexcept { return code_; }

 private:
  std::int64_t code_;
};

class A2AClient {
 public:
  explicit A2AClient(std::string base_url);
  ~A2AClient();
  A2AClient(const A2AClient&) = delete;
  A2AClient& operator=(const A2AClient&) = delete;

  const std::string& base_url() const noexcept { return base_url_; }

  // Per-request limit for the whole exchange; zero or less waits without limit.
  void set_timeout(std::chrono::seconds timeout);
  std::chrono::seconds timeout() const noexcept;

  // The agent card, fetched once and then served from the cache unless `force`.
  AgentCard fetch_agent_card(bool force = false);

  // message/send with one text part, waiting for the agent to finish or pause. Non-empty ids
  // continue that task or conversation. An agent that answers with a bare message gives a
  // completed task holding the sent message and the answer as its history.
  Task send_message_sync(const std::string& text, const std::string& task_id,
                         const std::string& context_id);

  // tasks/get; a history length of 0 or below leaves the amount of history to the agent.
  Task get_task(const std::string& task_id, int history_length);

  // tasks/cancel; returns the task as the agent reports it after the request.
  Task cancel_task(const std::string& task_id);

  // The calls above as coroutines, for callers that are coroutines themselves (a node of a graph
  // run, say): a thousand of them in flight cost no thread each. A cancel of `cancel` (which may
  // be empty) ends the call at once with CancelledException.
  asio::awaitable<AgentCard> fetch_agent_card_async(bool force = false, std::shared_ptr<CancelToken> cancel = {});
  asio::awaitable<Task> send_message_async(std::string text, std::string task_id, std::string context_id,
                                           std::shared_ptr<CancelToken> cancel = {});
  asio::awaitable<Task> get_task_async(std::string task_id, int history_length,
                                       std::shared_ptr<CancelToken> cancel = {});
  asio::awaitable<Task> cancel_task_async(std::string task_id, std::shared_ptr<CancelToken> cancel = {});

 private:
  asio::awaitable<json> call(std::string method, json params, std::shared_ptr<CancelToken> cancel);
  asio::awaitable<std::string> get(std::string url, std::shared_ptr<CancelToken> cancel);
  asio::awaitable<llm::HttpResponse> perform(llm::HttpRequest request, std::shared_ptr<CancelToken> cancel);

  std::string base_url_;
  std::atomic<std::int64_t> timeout_seconds_{30};
  std::mutex card_mutex_;
  std::optional<AgentCard> card_;
  std::unique_ptr<llm::HttpClient> http_;
};

}  // namespace vantorel::a2a
