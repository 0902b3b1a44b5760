#pragma once
// The records that go into and come out of engine runs: configuration, invocation metadata,
// token usage, results, and the error that carries a failed node's own exception.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/types.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel {

namespace graph {
class CancelToken;
}

// Running token totals. Shared (std::shared_ptr) between a caller and the runs it passes it to;
// add() and snapshot() may be called from any thread at once, without a lock.
class UsageAccumulator {
 public:
  void add(const ChatCompletion::Usage& usage) noexcept;
  // The three counters, each clamped to 0..INT32_MAX. The counters are read one by one, so a
  // snapshot taken while a run adds usage may mix moments.
  ChatCompletion::Usage snapshot() const noexcept;

  std::atomic<std::int64_t> prompt_tokens{0};
  std::atomic<std::int64_t> completion_tokens{0};
  std::atomic<std::int64_t> total_tokens{0};
};

}  // namespace vantorel

namespace vantorel::graph {

// Whether a cached node result may serve other executions.
enum class CacheScope : std::int32_t {
  Execution = 0,  // entries serve only the run that made them
  Reusable = 1,   // entries serve every run of the engine
};

struct NodeInput;

struct CacheKeyPolicy {
  CacheScope scope = CacheScope::Execution;
  // Extra text mixed into the key (for example a tenant id); empty: none.
  std::function<std::string(const NodeInput&)> key_extra;
};

// Invocation metadata, copied into every node's RunContext.
struct RunMetadata {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string trace_id;
  std::string run_id;
  std::string owner_scope;
  std::shared_ptr<CancelToken> budget_cancel_token;

  // The deadline becomes now + `timeout_ms` (absolute, fixed at this call).
  void set_timeout_ms(std::uint64_t timeout_ms);
  void clear_deadline() noexcept { deadline.reset(); }
  bool has_deadline() const noexcept { return deadline.has_value(); }
};

struct RunConfig {
  std::string thread_id;
  json input = json::object();  // {"<channel>": value} written through the reducers
  std::int32_t max_steps = 50;
  StreamMode stream_mode = StreamMode::ALL;
  std::shared_ptr<CancelToken> cancel_token;  // empty: the run cannot be cancelled from outside
  std::shared_ptr<UsageAccumulator> usage;    // empty: the engine keeps the run's usage alone
  std::uint64_t model_token_budget = 0;       // 0: no ceiling
  std::shared_ptr<const json> annotations;    // carried along with copies; the engine ignores it
  bool resume_if_exists = false;
};

// `config` with every setting but its input, which stays null: for callers that pass the input
// apart (GraphEngine::run_with_input) instead of copying a large one.
RunConfig without_input(const RunConfig& config);

// Per-call resources beside the configuration; none are needed today, the parameter keeps the
// resume_from signature stable.
struct RunResources {};

struct RunResult {
  // The final state: {"<channel>": value}; when max_steps stopped the run with work left, also
  // "_vantorel": {"max_steps_exhausted": true, "next_nodes": [...]}.
  json output;
  bool interrupted = false;
  std::string interrupt_node;
  // {"value": <what the node or gate handed to the human>, "reason": <text>}
  json interrupt_value;
  std::string checkpoint_id;  // the last checkpoint saved; empty without a checkpoint store
  std::vector<std::string> execution_trace;  // dispatched nodes, in order
  ChatCompletion::Usage usage;               // this run's tokens, subgraphs included

  bool max_steps_exhausted() const;
};

// A node failed after its retries. Carries the node's own exception; its what() names the node.
class NodeExecutionError : public std::runtime_error {
 public:
  NodeExecutionError(std::string node_name, std::int32_t attempts, std::exception_ptr inner);

  const std::string& node_name() const noexcept { return node_name_; }
  std::int32_t attempts() const noexcept { return attempts_; }
  const std::exception_ptr& inner() const noexcept { return inner_; }

 private:
  std::string node_name_;
  std::int32_t attempts_;
  std::exception_ptr inner_;
};

}  // namespace vantorel::graph
