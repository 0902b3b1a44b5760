#pragma once
// What the engine offers the nodes of one run beyond NodeInput: the host's tool gate and tool
// execution controller, usage accounting, the run's filtered event sink, and subgraph runs.
// Built-in nodes reach it through RunContext::services; it lives as long as the run.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vantorel/graph/node.hpp"
#include "vantorel/model/llm_types.hpp"
#include "vantorel/tools/tool_gate.hpp"

namespace vantorel {
class ToolExecutionController;
class HookRuntime;
class RuntimeInterpositionController;
enum class HookPhase : std::uint8_t;
}

namespace vantorel::graph {
class CancelToken;
}

namespace vantorel::graph {

// The body of one tool call: runs the tool and yields its text result.
using ToolCallBody = std::function<asio::awaitable<std::string>()>;

// Runs a tool call's body under the host's tool execution policy (which may queue it, share a
// flight with an identical call, or refuse it).
using ToolCallRunner = std::function<asio::awaitable<std::string>(
    std::string tool_name, std::string thread_id, json args,
    std::shared_ptr<CancelToken> cancel_token, ToolCallBody body)>;

// The host's mandatory lifecycle hooks for one run. `run` raises the event of one phase with its
// JSON data and throws HookBoundaryBlocked when the hooks block the boundary; `watches` tells
// whether any hook fires at a phase, so callers skip building events nobody reads.
struct LifecycleHooks {
  std::function<bool(HookPhase phase)> watches;
  std::function<asio::awaitable<void>(HookPhase phase, json data)> run;

  bool watch(HookPhase phase) const { return run && watches(phase); }
};

struct RunServices {
  const ToolGate* tool_gate = nullptr;  // null or empty: no gate
  ToolCallRunner run_tool_call;          // empty: tool calls run directly
  // Adds one model call's usage to the run's totals (and the caller's accumulator).
  std::function<void(const ChatCompletion::Usage&)> add_usage;
  // Total tokens this run has used so far.
  std::function<std::int64_t()> tokens_used;
  // Emits an event if the run's stream mode admits it; empty for non-streaming runs.
  EventSink emit;
  // Runs the subgraph `name` of the compiled graph on `input.state`; the result is the writes
  // its steps made, which the caller's graph applies through its own reducers.
  std::function<asio::awaitable<NodeResult>(const std::string& name, NodeInput input)> run_subgraph;
  // Throws the run's stop error, naming `where`, once the run is cancelled or past its deadline;
  // empty outside a run.
  std::function<void(const std::string& where)> check_stop;
  LifecycleHooks hooks;  // empty: no hook runtime installed
  // The engine's interposition controller as the run started; empty: direct provider calls.
  std::shared_ptr<RuntimeInterpositionController> interposition;
};

}  // namespace vantorel::graph

namespace vantorel::graph::detail {

// The runner that enforces `controller`'s policies; empty for an empty controller.
ToolCallRunner tool_call_runner(std::shared_ptr<ToolExecutionController> controller);

// The hooks of `runtime` for one run, its events carrying `owner_scope` and `run_id`; empty for
// an empty runtime.
LifecycleHooks lifecycle_hooks(std::shared_ptr<HookRuntime> runtime, std::string owner_scope,
                               std::string run_id, std::shared_ptr<CancelToken> cancel_token);

}  // namespace vantorel::graph::detail
