#pragma once
// The enforcement point of tool execution policies: every graph tool call passes through a
// controller, which admits it, queues it, shares a flight with it or refuses it according to the
// policy its tool name resolves to.
//
// Thread-safety: a controller may be shared by several engines and used from any thread at once;
// waiting calls suspend their coroutine and never block a thread. Limits are counted per
// controller, so engines that share one controller share its limits.
//
// Ownership: held by std::shared_ptr (the host and every engine it is installed on). A call in
// progress keeps the controller's internal state alive until it finishes.

#include "vantorel/core/json.hpp"
#include "vantorel/core/per_process.hpp"
#include "vantorel/tools/tool_execution_policy.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace vantorel::graph {
class CancelToken;
}

namespace vantorel {

// A call refused because a limit of its policy was reached: the pending queue was full, an
// ExternalLimited tool was at capacity, or the wait for a turn exceeded max_wait_ms.
class ToolLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ToolExecutionControllerConfig {
  // Where policies come from; empty means every tool gets the default policy.
  std::shared_ptr<ToolExecutionPolicyRegistry> policies;
};

// What the controller needs to know of one tool call.
struct ToolInvocation {
  std::string tool_name;
  std::string thread_id;
  json args;
  // A call that is waiting for its turn stops waiting with CancelledException when this is
  // cancelled; may be empty.
  std::shared_ptr<graph::CancelToken> cancel_token;
};

class ToolExecutionController {
 public:
  using Body = std::function<asio::awaitable<std::string>()>;

  explicit ToolExecutionController(ToolExecutionControllerConfig config = {});
  ~ToolExecutionController();
  ToolExecutionController(const ToolExecutionController&) = delete;
  ToolExecutionController& operator=(const ToolExecutionController&) = delete;

  // The registry given at construction; may be empty.
  std::shared_ptr<ToolExecutionPolicyRegistry> policies() const noexcept;

  // The policy that governs `tool_name`: the registry's answer, or the default policy.
  ToolExecutionPolicy policy_for(std::string_view tool_name) const;

  // Runs `body` once the call's policy admits it and returns its result; a SingleFlight follower
  // returns the result of the flight it joined without running `body`. Throws ToolPolicyError
  // for an invalid policy, ToolLimitError when a limit refuses the call, CancelledException when
  // the call's token is cancelled while it waits, and whatever `body` throws.
  asio::awaitable<std::string> execute(ToolInvocation call, Body body);

  // Calls running and calls waiting under one resource key (for diagnostics and tests).
  struct KeyLoad {
    std::size_t running = 0;
    std::size_t waiting = 0;
  };
  KeyLoad load(const std::string& resource_key) const;

  struct State;

 private:
  // This process's slots and flights: a fork child starts with none of its parent's calls.
  std::shared_ptr<State> state() const;

  std::shared_ptr<ToolExecutionPolicyRegistry> policies_;
  mutable PerProcess<std::shared_ptr<State>> states_;
};

}  // namespace vantorel
