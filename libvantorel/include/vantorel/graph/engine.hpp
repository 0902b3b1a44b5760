#pragma once
// The compiled graph runtime.
//
// A GraphEngine runs one compiled graph in super-steps: every node triggered for a step runs
// (in parallel on the engine's worker pool when it has two or more workers), their writes are
// applied through the channels' reducers in task order, the next step's nodes are routed from
// edges, conditions, Commands and Sends, and a checkpoint is saved when a checkpoint store is
// installed. A node that throws NodeInterrupt pauses the run with a checkpoint that keeps the
// finished siblings' writes; resume() hands the human's answer to that node and runs only what
// had not finished.
//
// Thread-safety: runs may proceed concurrently on one engine from several threads as long as
// they use distinct thread ids. Configure an engine between compile() and its first run; a
// setter called while runs are under way is safe, and each run keeps the stores, gate,
// controllers and hook runtime that it started with.
//
// Ownership: compile() returns the engine in sole ownership; callers usually move it into a
// std::shared_ptr. The engine owns its nodes and the tools handed to own_tools(). Its destructor
// stops and joins the worker pool before tools and nodes are destroyed.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantorel/checkpoint/checkpoint_store.hpp"
#include "vantorel/core/json.hpp"
#include "vantorel/core/per_process.hpp"
#include "vantorel/graph/compiled_graph.hpp"
#include "vantorel/graph/node_cache.hpp"
#include "vantorel/graph/retry_policy.hpp"
#include "vantorel/graph/run_types.hpp"
#include "vantorel/graph/state.hpp"
#include "vantorel/graph/store.hpp"
#include "vantorel/graph/types.hpp"
#include "vantorel/tools/tool_gate.hpp"

namespace vantorel {
class RunStop;
}  // namespace vantorel

namespace asio {
class thread_pool;
}

namespace vantorel {
class Tool;
class ToolExecutionController;
class HookRuntime;
class RuntimeInterpositionController;
}  // namespace vantorel

namespace vantorel::graph {

class Execution;
struct RouteIndex;

// One task of a super-step: a node to dispatch, with the Send input it was given, if any.
struct PendingTask {
  std::string node;
  std::optional<json> send_input;
  std::string id;  // unique within the thread; pending writes are recorded under it
};

class GraphEngine {
 public:
  // Compiles `definition` with `context` (node factories run on this thread). Throws
  // GraphDefinitionError for a malformed definition and whatever a node factory throws.
  static std::unique_ptr<GraphEngine> compile(const json& definition, const NodeContext& context,
                                              std::shared_ptr<CheckpointStore> store = {});

  ~GraphEngine();
  GraphEngine(const GraphEngine&) = delete;
  GraphEngine& operator=(const GraphEngine&) = delete;

  // Hands over tools the context's tool list points at; kept until the engine is destroyed.
  void own_tools(std::vector<std::shared_ptr<Tool>> tools);

  // Blocking runs: the asynchronous forms run to completion on a private io_context on the
  // calling thread (parallel branches on the worker pool). Throw NodeExecutionError for a failed
  // node, CancelledException for a cancelled run or a passed deadline, std::runtime_error for
  // misuse (a resume without checkpoint store or checkpoint).
  RunResult run(const RunConfig& config);
  RunResult run(const RunConfig& config, const RunMetadata& metadata);
  RunResult run_stream(const RunConfig& config, const EventSink& on_event);
  RunResult resume(const std::string& thread_id, const json& resume_value,
                   const EventSink& on_event);
  // Resumes from exactly `checkpoint_id` (never a newer checkpoint of the thread); the thread is
  // the checkpoint's own. A null resume value resumes without an answer.
  RunResult resume_from(RunConfig config, std::string checkpoint_id, json resume_value,
                        EventSink on_event, RunMetadata metadata, RunResources resources);

  asio::awaitable<RunResult> run_async(RunConfig config, RunMetadata metadata = {});
  asio::awaitable<RunResult> run_stream_async(RunConfig config, EventSink on_event);
  // run_async, or run_stream_async with a non-empty `on_event`, taking the input from `input`
  // (read in place; it must outlive the awaitable) instead of `config.input`, which is ignored.
  // Spares a caller that adjusts someone else's configuration a copy of a large input.
  asio::awaitable<RunResult> run_with_input(RunConfig config, const json& input,
                                            RunMetadata metadata, EventSink on_event);
  // The referenced arguments must outlive the awaitable. `cancel_token`, when given, cancels the
  // resumed run.
  asio::awaitable<RunResult> resume_async(const std::string& thread_id, const json& resume_value,
                                          const EventSink& on_event,
                                          std::shared_ptr<CancelToken> cancel_token = {});
  asio::awaitable<RunResult> resume_from_async(RunConfig config, std::string checkpoint_id,
                                               json resume_value, EventSink on_event,
                                               RunMetadata metadata, RunResources resources);

  // --- configuration (between compile and the first run) ---
  // Each run takes its own copy of these shares when it starts, so a setter called while runs
  // are under way (outside the contract above) never pulls a share from under a run; the runs
  // started after it see the new value.
  void set_checkpoint_store(std::shared_ptr<CheckpointStore> store);
  std::shared_ptr<CheckpointStore> checkpoint_store() const;
  void set_store(std::shared_ptr<Store> store);
  std::shared_ptr<Store> get_store() const;
  void set_tool_gate(ToolGate gate);
  ToolGate tool_gate() const;
  void set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller);
  std::shared_ptr<ToolExecutionController> tool_execution_controller() const;
  void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);
  std::shared_ptr<HookRuntime> hook_runtime() const;
  void set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> controller);
  std::shared_ptr<RuntimeInterpositionController> runtime_interposition() const;

  // Worker pool for parallel branches. Values below 1 clamp to 1 (no pool: branches run in turn
  // on the run's own thread). Throws std::logic_error while a run is in progress.
  void set_worker_count(std::uint64_t count);
  void set_worker_count_auto();  // hardware concurrency, 4 when unknown
  std::uint64_t worker_count() const noexcept { return worker_count_; }

  // Retry policy precedence: per-node runtime policy, runtime default, the definition's (the
  // node's own, else its graph's, else the enclosing graphs'). A node inside a subgraph is named
  // by its path: the names of the subgraph nodes that lead to it and its own, joined by "/"
  // ("review/ask"), as in execution traces.
  void set_retry_policy(const RetryPolicy& policy);
  void set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy);
  // The policy for a top-level node.
  RetryPolicy retry_policy_for(const std::string& node_name) const;
  // The runtime policy for the node at `node_path`, if one is installed.
  std::optional<RetryPolicy> runtime_retry_policy_for(const std::string& node_path) const;

  // Nodes are named by their path here too.
  void set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy);
  // The caching policy of the node at `node_path`, or nothing when its results are not cached.
  std::optional<CacheKeyPolicy> cache_policy_for(const std::string& node_path) const;
  void clear_node_cache() { node_cache_.clear(); }
  void set_node_cache_max_entries(std::uint64_t max_entries) { node_cache_.set_max_entries(max_entries); }
  const NodeCache& node_cache() const noexcept { return node_cache_; }

  const std::string& get_graph_name() const noexcept { return graph_name_; }
  const CompiledGraph& graph() const noexcept { return *graph_; }

  // --- state helpers for inspection, update and fork ---
  // The state a checkpoint holds, with every declared channel present.
  GraphState state_from_checkpoint(const Checkpoint& checkpoint) const;
  // A fresh state: every declared channel at its initial value.
  GraphState initial_state() const;
  // Applies writes in order through the channels' reducers (OVERWRITE bypasses them).
  void apply_writes(GraphState& state, const std::vector<ChannelWrite>& writes) const;
  // A checkpoint of `state` (values and versions) with the next tasks recorded in its metadata.
  // With `shared_values` the values go into shared_channel_values (see CheckpointStore).
  Checkpoint make_checkpoint(const GraphState& state, const std::string& thread_id,
                             const std::string& parent_id, CheckpointPhase phase,
                             const std::vector<PendingTask>& next, std::int64_t step,
                             bool shared_values = false) const;
  // The tasks a checkpoint recorded as due next.
  static std::vector<PendingTask> tasks_of(const Checkpoint& checkpoint);

  // --- inspection, update and fork (state_inspection.cpp) ---
  // Reads without a checkpoint store are empty; changes without one throw std::runtime_error.
  // Every change saves a new checkpoint; nothing stored is rewritten.
  // The thread's latest state: {"channels": {name: {"value", "version"}}, "checkpoint_id",
  // "step", "next_nodes"}; empty when the thread has no checkpoint.
  std::optional<json> get_state(const std::string& thread_id) const;
  // The thread's checkpoints, newest first; at most `limit`, all of them when negative.
  std::vector<Checkpoint> get_state_history(const std::string& thread_id, int limit) const;
  // Applies {channel: value} through the channels' reducers on top of the thread's latest
  // checkpoint (the initial state when it has none) and returns the new checkpoint's id. An
  // interrupted checkpoint stays interrupted, with its finished tasks' writes carried over.
  // Throws std::invalid_argument, before writing anything, for a channel the graph lacks.
  std::string update_state(const std::string& thread_id, const json& values,
                           const std::string& as_node);
  std::string update_state_writes(const std::string& thread_id,
                                  const std::vector<ChannelWrite>& writes,
                                  const std::string& as_node);
  // Copies checkpoint `checkpoint_id` of `source_thread_id` (its latest when empty) into
  // `new_thread_id`, which must have no checkpoints yet; returns the copy's id.
  std::string fork(const std::string& source_thread_id, const std::string& new_thread_id,
                   const std::string& checkpoint_id);

 private:
  friend class Execution;
  // The runs from START; `config` must outlive the awaitable (the blocking forms pass theirs).
  asio::awaitable<RunResult> run_from_start(const RunConfig& config, RunMetadata metadata,
                                            EventSink on_event);
  asio::awaitable<RunResult> run_from_start(const RunConfig& config, const json& input,
                                            RunMetadata metadata, EventSink on_event);
  // The bodies of the runs, which run under `stop` from the first wait on (the thread's claim,
  // the reads before the run) to the last (the claim's release).
  asio::awaitable<RunResult> fresh_run(const RunConfig& config, const json& input,
                                       RunMetadata metadata, EventSink on_event,
                                       std::shared_ptr<RunStop> stop);
  asio::awaitable<RunResult> resume_latest(const std::string& thread_id, const json& resume_value,
                                           const EventSink& on_event,
                                           std::shared_ptr<CancelToken> cancel_token,
                                           std::shared_ptr<RunStop> stop);
  asio::awaitable<RunResult> resume_checkpoint(RunConfig config, std::string checkpoint_id,
                                               json resume_value, EventSink on_event,
                                               RunMetadata metadata, std::shared_ptr<RunStop> stop);
  void stop_workers();  // this process's workers, if started
  struct Private {};

 public:
  explicit GraphEngine(Private);

 private:
  struct CacheSetting {
    bool enabled = false;
    CacheKeyPolicy policy;
  };

  // Declaration order fixes teardown order (reverse): the cache and the worker pool go first,
  // then tools, stores and the compiled graph with its nodes.
  // Guards the settings below that setters replace, and the pool against a resize while a run
  // starts.
  mutable std::mutex settings_mutex_;
  std::shared_ptr<HookRuntime> hook_runtime_;
  std::shared_ptr<ToolExecutionController> tool_controller_;
  std::shared_ptr<RuntimeInterpositionController> interposition_;
  std::string graph_name_;
  std::shared_ptr<const CompiledGraph> graph_;
  // Outgoing edges by source node, for the graph and each of its subgraphs.
  std::map<const CompiledGraph*, std::shared_ptr<const RouteIndex>> routes_;
  std::shared_ptr<CheckpointStore> checkpoint_store_;
  std::shared_ptr<Store> store_;
  ToolGate tool_gate_;
  std::optional<RetryPolicy> retry_policy_;
  std::map<std::string, RetryPolicy> node_retry_policies_;
  std::map<std::string, CacheSetting> cache_settings_;
  std::vector<std::shared_ptr<Tool>> tools_;
  std::uint64_t worker_count_ = 1;
  std::atomic<int> active_runs_{0};
  std::unique_ptr<PerProcess<asio::thread_pool>> pool_;  // none with one worker
  mutable NodeCache node_cache_;  // internally synchronised
};

}  // namespace vantorel::graph
