/*
 * Builds a GraphEngine from a graph definition, holds its runtime settings behind one mutex, and
 * starts and resumes its runs as coroutines. Each entry point counts the run as active for its
 * whole life, makes a RunStop from the cancel token and any deadline, and hands the run to
 * watch_run. When a checkpoint store is set, a run first takes a ThreadClaim on its thread across
 * processes, gives it to the Execution, and awaits its release through releasing() however the run
 * ends. The state helpers turn GraphState into Checkpoint and back, recording the pending tasks in
 * the checkpoint's metadata.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/graph/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "execution.hpp"
#include "vantorel/graph/compiler.hpp"
#include "vantorel/model/tool.hpp"

namespace vantorel::graph {

namespace {

// Counts a run as active for its whole life, so the worker pool is not resized under it. The
// count goes up under the settings lock, which set_worker_count() holds while it checks it.
class ActiveRun {
 public:
  ActiveRun(std::atomic<int>& counter, std::mutex& settings) : counter_(counter) {
    std::lock_guard lock(settings);
    ++counter_;
  }
  // The decrement needs no lock: a count that is briefly too high only makes set_worker_count()
  // refuse.
  ~ActiveRun() { --counter_; }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

 private:
  std::atomic<int>& counter_;
};

// Runs `work`, then gives `claim` up while the run's stop is still current, waiting a little for
// the storage to have it (ThreadClaim::release), however the run ended.
asio::awaitable<RunResult> releasing(ThreadClaim& claim, asio::awaitable<RunResult> work) {
  // The outcome is kept instead of returned or thrown at once, because claim.release() must be
  // awaited on both paths and a co_await cannot appear inside a catch handler.
  std::optional<RunResult> result;
  std::exception_ptr error;
  try {
    result.emplace(co_await std::move(work));
  } catch (...) {
    error = std::current_exception();
  }
  co_await claim.release();
  // The run's own exception reaches the caller only after the claim is released.
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition,
                                                  const NodeContext& context,
                                                  std::shared_ptr<CheckpointStore> store) {
  auto engine = std::make_unique<GraphEngine>(Private{});
  auto graph = std::make_shared<CompiledGraph>(GraphCompiler::compile_checked(definition, context));
  engine->graph_name_ = graph->name;
  // Depth-first walk with an explicit stack: one RouteIndex is built for the root and for each
  // distinct subgraph reachable from it, keyed by the graph's address.
  std::vector<const CompiledGraph*> pending{graph.get()};
  while (!pending.empty()) {
    const CompiledGraph* next = pending.back();
    pending.pop_back();
    engine->routes_.emplace(next, std::make_shared<const RouteIndex>(*next));
    for (const auto& [name, subgraph] : next->subgraphs) {
      // Null subgraphs are skipped and graphs already indexed are not pushed again, so shared
      // subgraphs and subgraphs that contain each other do not loop forever.
      if (subgraph && !engine->routes_.count(subgraph.get())) pending.push_back(subgraph.get());
    }
  }
  // The graph is moved in only after the walk; moving the shared pointer keeps its address, so the
  // keys of routes_ stay valid while graph_ owns the graph.
  engine->graph_ = std::move(graph);
  engine->checkpoint_store_ = std::move(store);
  return engine;
}

GraphEngine::GraphEngine(Private) {}

GraphEngine::~GraphEngine() {
  node_cache_.clear();
  stop_workers();
}

void GraphEngine::own_tools(std::vector<std::shared_ptr<Tool>> tools) {
  // Appends to the tools already held, so repeated calls accumulate; the engine's shared ownership
  // keeps each tool alive.
  for (auto& tool : tools) tools_.push_back(std::move(tool));
}

// --- runs --------------------------------------------------------------------------------------

asio::awaitable<RunResult> GraphEngine::run_from_start(const RunConfig& config,
                                                       RunMetadata metadata, EventSink on_event) {
  // The run's input is the config's own input field.
  auto run = run_from_start(config, config.input, std::move(metadata), std::move(on_event));
  co_return co_await std::move(run);
}

asio::awaitable<RunResult> GraphEngine::run_from_start(const RunConfig& config, const json& input,
                                                       RunMetadata metadata, EventSink on_event) {
  // active lives in the coroutine frame, so the run counts as active across every suspension until
  // it finishes or throws.
  ActiveRun active(active_runs_, settings_mutex_);
  // One stop object combines the cancel token and the metadata's deadline; it is shared by the run
  // and by watch_run.
  std::shared_ptr<RunStop> stop = RunStop::make(config.cancel_token, metadata.deadline);
  auto run = fresh_run(config, input, std::move(metadata), std::move(on_event), stop);
  auto watched = watch_run(std::move(stop), std::move(run));
  co_return co_await std::move(watched);
}

asio::awaitable<RunResult> GraphEngine::fresh_run(const RunConfig& config, const json& input,
                                                  RunMetadata metadata, EventSink on_event,
                                                  std::shared_ptr<RunStop> stop) {
  // The store is read once, so a store set later does not affect this run; without a store, the
  // run goes ahead with no claim.
  std::optional<ThreadClaim> claim;
  if (auto store = checkpoint_store()) {
    claim.emplace(std::move(store), config.thread_id, "run", false);
    // The claim is taken before the Execution is built, so no work of the run starts until
    // take_across_processes() completes.
    co_await claim->take_across_processes();
  }
  Execution execution(*this, *graph_, config, std::move(metadata), std::move(on_event), true,
                      nullptr, std::move(stop));
  // asio awaitables start only when awaited, and execution is a local of this frame, so it
  // outlives the awaited run.
  auto run = execution.run_fresh(input);
  if (!claim) co_return co_await std::move(run);
  // hold_claim() is called before the run is first awaited; releasing() then awaits
  // claim.release() after it.
  execution.hold_claim(*claim);
  auto claimed = releasing(*claim, std::move(run));
  co_return co_await std::move(claimed);
}

// config is taken by value, so the copy lives in this coroutine frame while run_from_start reads
// it by reference across suspensions; run_async and run_stream_async do the same.
asio::awaitable<RunResult> GraphEngine::run_with_input(RunConfig config, const json& input,
                                                       RunMetadata metadata, EventSink on_event) {
  auto run = run_from_start(config, input, std::move(metadata), std::move(on_event));
  co_return co_await std::move(run);
}

// The arguments are named before the co_await: GCC 12 mishandles temporaries of a co_await
// expression (it can destroy them twice).
asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config, RunMetadata metadata) {
  EventSink no_events;
  auto run = run_from_start(config, std::move(metadata), std::move(no_events));
  co_return co_await std::move(run);
}

asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig config, EventSink on_event) {
  RunMetadata metadata;
  auto run = run_from_start(config, std::move(metadata), std::move(on_event));
  co_return co_await std::move(run);
}

asio::awaitable<RunResult> GraphEngine::resume_async(const std::string& thread_id,
                                                     const json& resume_value,
                                                     const EventSink& on_event,
                                                     std::shared_ptr<CancelToken> cancel_token) {
  ActiveRun active(active_runs_, settings_mutex_);
  // No deadline is given here, unlike run_from_start, which takes one from the metadata.
  std::shared_ptr<RunStop> stop = RunStop::make(cancel_token, std::nullopt);
  auto run = resume_latest(thread_id, resume_value, on_event, std::move(cancel_token), stop);
  auto watched = watch_run(std::move(stop), std::move(run));
  co_return co_await std::move(watched);
}

asio::awaitable<RunResult> GraphEngine::resume_latest(const std::string& thread_id,
                                                      const json& resume_value,
                                                      const EventSink& on_event,
                                                      std::shared_ptr<CancelToken> cancel_token,
                                                      std::shared_ptr<RunStop> stop) {
  const std::shared_ptr<CheckpointStore> store = checkpoint_store();
  if (!store) {
    throw std::runtime_error(
        "vantorel: resume needs a checkpoint store; call engine.set_checkpoint_store("
        "InMemoryCheckpointStore()) before the run that is to be resumed");
  }
  // Claimed before the latest checkpoint is read, so no other call of this process can move the
  // thread on in between.
  ThreadClaim claim(store, thread_id, "resume", false);
  co_await claim.take_across_processes();
  std::optional<Checkpoint> latest = co_await store->load_latest_async(thread_id);
  if (!latest) {
    throw std::runtime_error("vantorel: thread '" + thread_id +
                             "' has no interrupted run to resume: it has no checkpoint; run the "
                             "graph with this thread_id first");
  }
  // A finished or only edited thread has nothing left to run: answering it again (a second
  // click on one approval) must not pass for a resume that happened.
  if (tasks_of(*latest).empty()) {
    throw std::runtime_error("vantorel: thread '" + thread_id +
                             "' has no interrupted run to resume: its latest checkpoint '" +
                             latest->id +
                             "' leaves no node to run (its run finished, or the thread was only "
                             "edited); start a new run with engine.run() on this thread_id, or "
                             "resume_from() an earlier checkpoint");
  }
  // The resumed run gets a fresh config holding only the thread id and the cancel token, and empty
  // metadata.
  RunConfig config;
  config.thread_id = thread_id;
  config.cancel_token = std::move(cancel_token);
  Execution execution(*this, *graph_, config, {}, on_event, true, nullptr, std::move(stop));
  execution.hold_claim(claim);
  // The id is copied first, since the order in which resume()'s arguments are evaluated is
  // unspecified and *latest is moved in the same call.
  std::string latest_id = latest->id;
  auto run = releasing(claim, execution.resume(std::move(*latest), resume_value, std::move(latest_id)));
  co_return co_await std::move(run);
}

asio::awaitable<RunResult> GraphEngine::resume_from_async(RunConfig config,
                                                          std::string checkpoint_id,
                                                          json resume_value, EventSink on_event,
                                                          RunMetadata metadata, RunResources) {
  ActiveRun active(active_runs_, settings_mutex_);
  std::shared_ptr<RunStop> stop = RunStop::make(config.cancel_token, metadata.deadline);
  auto run = resume_checkpoint(std::move(config), std::move(checkpoint_id), std::move(resume_value),
                               std::move(on_event), std::move(metadata), stop);
  auto watched = watch_run(std::move(stop), std::move(run));
  co_return co_await std::move(watched);
}

asio::awaitable<RunResult> GraphEngine::resume_checkpoint(RunConfig config,
                                                          std::string checkpoint_id,
                                                          json resume_value, EventSink on_event,
                                                          RunMetadata metadata,
                                                          std::shared_ptr<RunStop> stop) {
  const std::shared_ptr<CheckpointStore> store = checkpoint_store();
  if (!store) {
    throw std::runtime_error(
        "vantorel: resume_from needs a checkpoint store; call engine.set_checkpoint_store() "
        "before running");
  }
  // Unlike resume_latest, the checkpoint is loaded and checked before the thread is claimed; only
  // the latest id is read under the claim.
  std::optional<Checkpoint> checkpoint = co_await store->load_by_id_async(checkpoint_id);
  if (!checkpoint) {
    throw std::runtime_error("vantorel: checkpoint '" + checkpoint_id +
                             "' is not in the checkpoint store");
  }
  // An empty thread_id in the config accepts any thread and takes the checkpoint's.
  if (!config.thread_id.empty() && config.thread_id != checkpoint->thread_id) {
    throw std::invalid_argument("vantorel: checkpoint '" + checkpoint_id + "' belongs to thread '" +
                                checkpoint->thread_id + "', not '" + config.thread_id +
                                "'; use fork() to continue it in another thread");
  }
  config.thread_id = checkpoint->thread_id;
  ThreadClaim claim(store, config.thread_id, "resume_from", false);
  co_await claim.take_across_processes();
  // The thread may have moved past the checkpoint: resuming it starts a new line from there,
  // which must still follow whatever is the thread's latest checkpoint now.
  std::string latest_id = co_await store->latest_id_async(config.thread_id);
  Execution execution(*this, *graph_, config, std::move(metadata), std::move(on_event), true,
                      nullptr, std::move(stop));
  execution.hold_claim(claim);
  // Example: resuming checkpoint c2 of a thread whose latest is c5 runs from c2's state, passing
  // c5 as the latest id.
  auto run = releasing(claim, execution.resume(std::move(*checkpoint), std::move(resume_value),
                                               std::move(latest_id)));
  co_return co_await std::move(run);
}

// --- configuration -----------------------------------------------------------------------------

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> store) {
  std::lock_guard lock(settings_mutex_);
  // Swapping into the parameter means the old store is destroyed with the parameter, after the
  // lock is released; the other setters below do the same.
  checkpoint_store_.swap(store);
}

std::shared_ptr<CheckpointStore> GraphEngine::checkpoint_store() const {
  std::lock_guard lock(settings_mutex_);
  // A copy of the pointer is returned, so a run keeps the store it read even if it is replaced
  // meanwhile.
  return checkpoint_store_;
}

void GraphEngine::set_store(std::shared_ptr<Store> store) {
  std::lock_guard lock(settings_mutex_);
  store_.swap(store);
}

std::shared_ptr<Store> GraphEngine::get_store() const {
  std::lock_guard lock(settings_mutex_);
  return store_;
}

void GraphEngine::set_tool_gate(ToolGate gate) {
  std::lock_guard lock(settings_mutex_);
  tool_gate_.swap(gate);
}

ToolGate GraphEngine::tool_gate() const {
  std::lock_guard lock(settings_mutex_);
  return tool_gate_;
}

void GraphEngine::set_tool_execution_controller(
    std::shared_ptr<ToolExecutionController> controller) {
  std::lock_guard lock(settings_mutex_);
  tool_controller_.swap(controller);
}

std::shared_ptr<ToolExecutionController> GraphEngine::tool_execution_controller() const {
  std::lock_guard lock(settings_mutex_);
  return tool_controller_;
}

void GraphEngine::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
  std::lock_guard lock(settings_mutex_);
  hook_runtime_.swap(runtime);
}

std::shared_ptr<HookRuntime> GraphEngine::hook_runtime() const {
  std::lock_guard lock(settings_mutex_);
  return hook_runtime_;
}

void GraphEngine::set_runtime_interposition(
    std::shared_ptr<RuntimeInterpositionController> controller) {
  std::lock_guard lock(settings_mutex_);
  interposition_.swap(controller);
}

std::shared_ptr<RuntimeInterpositionController> GraphEngine::runtime_interposition() const {
  std::lock_guard lock(settings_mutex_);
  return interposition_;
}

void GraphEngine::set_worker_count(std::uint64_t count) {
  std::lock_guard lock(settings_mutex_);
  // Throws and leaves the pool unchanged when any run is active.
  if (active_runs_.load() > 0) {
    throw std::logic_error("vantorel: set_worker_count() was called while a run is in progress; "
                           "size the worker pool before the first run");
  }
  // A count of 0 becomes 1; with 1 no pool is made and pool_ stays null, and with 2 or more a new
  // pool of that many threads replaces the old one.
  count = std::max<std::uint64_t>(count, 1);
  // The old pool's threads are stopped and joined before it is destroyed.
  stop_workers();
  pool_.reset();
  worker_count_ = count;
  if (count >= 2) {
    // Started now; a fork child, which has none of the parent's threads, starts its own at the
    // first run that needs them.
    pool_ = std::make_unique<PerProcess<asio::thread_pool>>(
        [count] { return std::make_unique<asio::thread_pool>(count); });
    pool_->get();
  }
}

void GraphEngine::stop_workers() {
  // Only a pool that here() yields is stopped; with no pool_, as after a count of 1, nothing
  // happens.
  if (asio::thread_pool* workers = pool_ ? pool_->here() : nullptr) {
    workers->stop();
    workers->join();
  }
}

void GraphEngine::set_worker_count_auto() {
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency() is 0 when the platform cannot tell, and 4 is used then; on a single
  // core it returns 1, which leaves no pool.
  set_worker_count(hardware == 0 ? 4 : hardware);
}

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
  check_retry_policy(policy, "set_retry_policy");
  std::lock_guard lock(settings_mutex_);
  retry_policy_ = policy;
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
  check_retry_policy(policy, "set_node_retry_policy('" + node_name + "')");
  std::lock_guard lock(settings_mutex_);
  node_retry_policies_[node_name] = policy;
}

RetryPolicy GraphEngine::retry_policy_for(const std::string& node_name) const {
  // A node's own runtime policy comes first, then the engine-wide one; the graph's policy is used
  // only when runtime_retry_policy_for() yields nothing.
  if (auto set = runtime_retry_policy_for(node_name)) return *set;
  return graph_->retry_policy_for(node_name);
}

std::optional<RetryPolicy> GraphEngine::runtime_retry_policy_for(const std::string& node_path) const {
  std::lock_guard lock(settings_mutex_);
  if (auto it = node_retry_policies_.find(node_path); it != node_retry_policies_.end()) {
    return it->second;
  }
  return retry_policy_;
}

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled,
                                         CacheKeyPolicy policy) {
  std::lock_guard lock(settings_mutex_);
  // Disabling stores an entry with enabled false rather than removing it; either way
  // cache_policy_for() then yields nothing for the node.
  cache_settings_[node_name] = CacheSetting{enabled, std::move(policy)};
}

std::optional<CacheKeyPolicy> GraphEngine::cache_policy_for(const std::string& node_path) const {
  std::lock_guard lock(settings_mutex_);
  auto it = cache_settings_.find(node_path);
  if (it == cache_settings_.end() || !it->second.enabled) return std::nullopt;
  return it->second.policy;
}

// --- state helpers -----------------------------------------------------------------------------

GraphState GraphEngine::initial_state() const {
  GraphState state;
  for (const ChannelSpec& channel : graph_->channels) state.declare(channel.name, channel.initial);
  return state;
}

GraphState GraphEngine::state_from_checkpoint(const Checkpoint& checkpoint) const {
  // A checkpoint without an object of channel values restores no values.
  json channels = checkpoint.channel_values.is_object() ? checkpoint.channel_values : json::object();
  json versions = json::object();
  std::uint64_t global = 0;
  for (const auto& [channel, value] : channels.items()) {
    std::uint64_t version = 0;
    // Versions are read only for channels that have a value: an unsigned number is taken as is, a
    // positive signed one is cast, and anything else (missing, negative, zero, non-integer) gives
    // 0. Example: versions {a: 3, b: -1} for channels a and b give a = 3, b = 0 and a global
    // version of 3.
    if (checkpoint.channel_versions.is_object()) {
      auto it = checkpoint.channel_versions.find(channel);
      if (it != checkpoint.channel_versions.end() && it->is_number_unsigned()) {
        version = it->get<std::uint64_t>();
      } else if (it != checkpoint.channel_versions.end() && it->is_number_integer() &&
                 it->get<std::int64_t>() > 0) {
        version = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
    versions[channel] = version;
    global += version;
  }
  GraphState state = GraphState::deserialize(
      {{"channels", std::move(channels)}, {"versions", std::move(versions)}, {"global_version", global}});
  for (const ChannelSpec& channel : graph_->channels) state.declare(channel.name, channel.initial);
  return state;
}

void GraphEngine::apply_writes(GraphState& state, const std::vector<ChannelWrite>& writes) const {
  // Writes are applied in vector order, each through the reducer of its own channel.
  for (const ChannelWrite& write : writes) state.apply(write, graph_->reducer_for(write.channel));
}

Checkpoint GraphEngine::make_checkpoint(const GraphState& state, const std::string& thread_id,
                                        const std::string& parent_id, CheckpointPhase phase,
                                        const std::vector<PendingTask>& next,
                                        std::int64_t step, bool shared_values) const {
  Checkpoint checkpoint;
  // Each checkpoint gets a new id; parent_id links it to the one it follows.
  checkpoint.id = Checkpoint::generate_id();
  checkpoint.thread_id = thread_id;
  checkpoint.parent_id = parent_id;
  checkpoint.interrupt_phase = phase;
  checkpoint.step = step;
  checkpoint.timestamp = checkpoint_now_ms();
  checkpoint.channel_versions = json::object();
  // With shared_values the values are not copied into channel_values, which is left unset;
  // shared_channel_values holds the state's value handles instead.
  if (!shared_values) checkpoint.channel_values = json::object();
  for (const auto& [channel, slot] : state.channels()) {
    if (shared_values) {
      checkpoint.shared_channel_values.emplace_back(channel, slot.value);
    } else {
      append_new_member(checkpoint.channel_values, channel, *slot.value);
    }
    append_new_member(checkpoint.channel_versions, channel, slot.version);
  }
  json tasks = json::array();
  // next_nodes keeps just the names; the full tasks, with id and any send input, go into metadata
  // under _vantorel.tasks, which tasks_of() reads back.
  for (const PendingTask& task : next) {
    checkpoint.next_nodes.push_back(task.node);
    json item = {{"id", task.id}, {"node", task.node}};
    if (task.send_input) item["input"] = *task.send_input;
    tasks.push_back(std::move(item));
  }
  checkpoint.metadata = {{"_vantorel", {{"tasks", std::move(tasks)}}}};
  return checkpoint;
}

std::vector<PendingTask> GraphEngine::tasks_of(const Checkpoint& checkpoint) {
  std::vector<PendingTask> tasks;
  const json* recorded = nullptr;
  // Tasks recorded by make_checkpoint() are preferred; a recorded but empty list gives no tasks
  // even if next_nodes names some.
  if (checkpoint.metadata.is_object()) {
    auto engine = checkpoint.metadata.find("_vantorel");
    if (engine != checkpoint.metadata.end() && engine->is_object()) {
      auto it = engine->find("tasks");
      if (it != engine->end() && it->is_array()) recorded = &*it;
    }
  }
  if (recorded) {
    for (const json& item : *recorded) {
      PendingTask task;
      // A task item missing node or id gets an empty string.
      task.node = item.value("node", "");
      task.id = item.value("id", "");
      if (auto input = item.find("input"); input != item.end()) task.send_input = *input;
      tasks.push_back(std::move(task));
    }
    return tasks;
  }
  // A checkpoint made elsewhere names only its next nodes.
  for (std::size_t i = 0; i < checkpoint.next_nodes.size(); ++i) {
    // Ids are made from step, index and node name; e.g. step 4 with next nodes a and b gives 4:0:a
    // and 4:1:b, with no send input.
    tasks.push_back({checkpoint.next_nodes[i], std::nullopt,
                     std::to_string(checkpoint.step) + ":" + std::to_string(i) + ":" +
                         checkpoint.next_nodes[i]});
  }
  return tasks;
}

}  // namespace vantorel::graph
