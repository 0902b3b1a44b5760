#pragma once
// One run of a compiled graph: the super-step loop, task dispatch with retries and caching,
// routing, checkpoints and events. Internal to the engine library.

#include <asio/awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "finished_calls.hpp"
#include "folded_writes.hpp"
#include "question_record.hpp"
#include "vantorel/checkpoint/thread_claim.hpp"
#include "vantorel/core/run_stop.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/run_services.hpp"

namespace vantorel::graph {

// A compiled graph's edges by source node, so that routing a step costs what the step's nodes
// have, not what the graph has.
struct RouteIndex {
  explicit RouteIndex(const CompiledGraph& graph);

  std::map<std::string, std::vector<std::string>> edges;  // targets in declaration order
  std::map<std::string, std::vector<const ConditionalEdge*>> conditional_edges;
  std::map<std::string, std::vector<const BarrierJoin*>> barriers;  // by waited-for node
};

// What a run shares with its subgraph runs: token totals, the super-steps left of the one
// max_steps that bounds every level together, and the run's own key.
struct RunTotals {
  std::atomic<std::int64_t> prompt{0};
  std::atomic<std::int64_t> completion{0};
  std::atomic<std::int64_t> total{0};
  std::shared_ptr<UsageAccumulator> caller;  // the configuration's accumulator, if any
  std::atomic<std::int64_t> steps_left{0};
  std::string run_key;  // unique to the run; its Execution-scope cache entries carry it
  std::atomic<bool> cached_for_run{false};  // some level cached an Execution-scope entry
};

// Leaves a subgraph run that still had work when the run's steps ran out. The task that ran the
// subgraph has not finished: its writes are not applied, and the run stops as it does when its
// own level runs out.
struct StepsExhausted : std::runtime_error {
  StepsExhausted() : std::runtime_error("vantorel: the run's max_steps ran out inside a subgraph") {}
};

// Runs `work` with `stop` current on every thread that works for it; an error it ends with once
// the run was stopped becomes the stop's own, the error nested in it.
asio::awaitable<RunResult> watch_run(std::shared_ptr<RunStop> stop, asio::awaitable<RunResult> work);
// `error` as watch_run reports it: once `stop` stopped the run, the stop's own error.
std::exception_ptr as_stop_error(const RunStop& stop, std::exception_ptr error);

class Execution {
 public:
  // `checkpoints`: save checkpoints (top-level runs with a store); subgraph runs save none.
  // `config` is copied, all but its input. `stop`: the run's stop when the caller made it
  // already (to bound its own waits before the run, a claim's); else one is made here.
  Execution(const GraphEngine& engine, const CompiledGraph& graph, const RunConfig& config,
            RunMetadata metadata, EventSink sink, bool checkpoints,
            std::shared_ptr<RunTotals> totals = nullptr, std::shared_ptr<RunStop> stop = nullptr);
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;
  // A top-level run's Execution-scope cache entries end with it.
  ~Execution();

  // A run from START: a fresh state, or the thread's latest state with resume_if_exists, with
  // `input` written over it. `input` must outlive the awaitable.
  asio::awaitable<RunResult> run_fresh(const json& input);
  // Continues the run paused (or stopped) at `checkpoint`; `latest_id` is the thread's latest
  // checkpoint, which the first save expects to follow.
  asio::awaitable<RunResult> resume(Checkpoint checkpoint, json resume_value,
                                    std::string latest_id);
  // Runs this subgraph from START on `state`, or continues it where it paused (`paused`: the
  // task's RunContext::paused_subgraph), and returns the writes its steps applied, folded as
  // detail::FoldedWrites keeps them, for the enclosing graph to apply through its own reducers.
  // An interrupt inside propagates as NodeInterrupt, carrying the paused run; running out of
  // steps as StepsExhausted.
  asio::awaitable<std::vector<ChannelWrite>> run_nested(GraphState state,
                                                        std::optional<json> resume_value,
                                                        std::map<std::string, json> answers,
                                                        std::int32_t step,
                                                        std::shared_ptr<const json> paused);
  // The thread's claim, which must outlive the run: confirmed before every step's tasks and
  // every save, so that a claim lost to another process stops the run before it acts.
  void hold_claim(ThreadClaim& claim) noexcept { claim_ = &claim; }

 private:
  struct Outcome {
    // Exhausted: a subgraph the task ran used up the run's steps before it finished.
    enum class Kind { Pending, Done, Interrupted, Failed, Exhausted } kind = Kind::Pending;
    NodeResult result;
    std::exception_ptr error;
    std::string reason;
    json value;
    std::string question;        // the interrupt's key, when its node names its questions
    json call;                   // what a gated call's question was shown about
    json also_open;              // the node's other open questions
    std::vector<std::string> path;  // inside a subgraph task: where the question was asked
    json paused_run;             // a subgraph task's paused run
    std::string asked_by;        // and the path of the node inside it that asked
    // The calls the task finished, by the node's keys (a batch that failed or paused keeps them).
    std::shared_ptr<detail::FinishedCalls> finished_calls;
  };
  // What one task is handed when it starts: the answers meant for it, and the calls an earlier
  // run of it finished.
  struct TaskStart {
    std::optional<json> resume_value;
    std::map<std::string, json> answers;
    std::shared_ptr<detail::FinishedCalls> finished_calls;
    std::shared_ptr<const json> paused_subgraph;  // RunContext::paused_subgraph
  };
  // What the tasks of one step share: the token that cancels the step's tasks, and which task's
  // failure cancelled them (its error, not a sibling's cancellation, is what the run raises).
  struct StepControl {
    std::shared_ptr<CancelToken> token;
    std::atomic<std::ptrdiff_t> cause{-1};
    // The checkpoint each finished task's writes are recorded against as it finishes, so that a
    // resume after a crash runs only the tasks that had not finished; empty: not recorded.
    std::string record_in;
  };
  struct Progress {
    GraphState state;
    std::vector<PendingTask> tasks;
    std::int64_t step = 0;
    std::string checkpoint_id;  // the checkpoint `tasks` were recorded in
    std::map<std::string, std::set<std::string>> barriers;
    std::map<std::string, NodeResult> finished;  // by task id, from an interrupted step
    // The resume's answer, addressed to the question the resumed pause recorded.
    std::optional<detail::Answer> answer;
    // A pause recorded by the oldest releases: its answer goes to every task that had not
    // finished, as it did when it was saved.
    std::optional<json> answer_for_all;
    // Each unfinished task's answers to its keyed questions (RunContext::answers), by task id.
    std::map<std::string, std::map<std::string, json>> answers;
    // Calls that unfinished tasks finished in an earlier run of this step, by task id.
    std::map<std::string, detail::FinishedCalls> finished_calls;
    // The paused runs of subgraph tasks of this step, by task id.
    std::map<std::string, json> subgraphs;
    // Finished tasks' writes were recorded against checkpoint_id during the step.
    bool recorded_writes = false;
    // checkpoint_id is an interrupted step's: the writes recorded against it stay, for a later
    // resume from it.
    bool keep_step_writes = false;
  };

  asio::awaitable<RunResult> drive(Progress progress);
  // drive() for a top-level run, with the terminal, failure and cancellation hooks around it.
  asio::awaitable<RunResult> conclude(Progress progress);
  asio::awaitable<void> run_hooks(HookPhase phase, json data);
  // Returns the index of the task whose failure ended the step, or -1.
  asio::awaitable<std::ptrdiff_t> run_step(Progress& progress, std::vector<Outcome>& outcomes);
  // Runs the tasks `to_run` (indices into progress.tasks, through `make`) on the worker pool.
  template <class Make>
  asio::awaitable<void> run_on_pool(const Progress& progress,
                                    const std::vector<std::size_t>& to_run, Make& make);
  asio::awaitable<void> run_task(const GraphState& state, const PendingTask& task,
                                 std::int64_t step, TaskStart start, Outcome& outcome,
                                 StepControl* control, std::size_t index);
  TaskStart task_start(const Progress& progress, const PendingTask& task) const;
  // Saves the calls that the tasks of a failed step finished against the step's checkpoint.
  asio::awaitable<void> keep_finished_calls(const Progress& progress,
                                            const std::vector<Outcome>& outcomes);
  // Saves the pause of a step whose tasks `outcomes` include interrupted ones, and ends the run
  // with the first of them surfaced.
  asio::awaitable<RunResult> pause(Progress& progress, const std::vector<Outcome>& outcomes);
  // The engine's metadata of that pause: the surfaced question, every question still open, and
  // the answers the unfinished tasks have had, so that a resume in any process asks the rest.
  json pause_metadata(const Progress& progress, const std::vector<Outcome>& outcomes,
                      std::size_t surfaced) const;
  // Reads back what pause_metadata recorded in `checkpoint` and addresses `resume_value` to the
  // recorded question alone.
  static void take_answer(Progress& progress, const Checkpoint& checkpoint,
                          const json& resume_value);
  static void take_answer(Progress& progress, detail::RecordedPause pause);
  // A subgraph run's pause as the NodeInterrupt its task ends with: where each question was
  // asked, and the paused run for the parent's checkpoint (subgraph_resume.cpp).
  NodeInterrupt nested_pause(const Progress& progress, const std::vector<Outcome>& outcomes,
                             std::size_t surfaced) const;
  // A subgraph run's progress at `progress` (the tasks' `outcomes` when the step ran, else none)
  // with the level's `pause` record: what its task keeps to continue it.
  json progress_record(const Progress& progress, const std::vector<Outcome>& outcomes,
                       json pause) const;
  // A subgraph run ending with an error keeps its progress for its task (subgraph_failure.cpp).
  void keep_nested_progress(const Progress& progress, const std::vector<Outcome>& outcomes);
  // Throws the run's stop, named `where`; a subgraph run keeps its progress first.
  void stop_at(const Progress& progress, const std::string& where);
  // Continues, in `progress`, the paused run a RunContext::paused_subgraph describes.
  void continue_paused(Progress& progress, const json& resumed);
  // What this subgraph run's finished steps wrote, kept with its pause; and back.
  json applied_record() const;
  void take_applied(const json& applied);
  asio::awaitable<NodeResult> dispatch(const std::string& node, NodeInput input);
  asio::awaitable<void> wait_before_retry(const std::string& node, std::int32_t attempt,
                                          const RetryPolicy& policy, std::exception_ptr error,
                                          const CancelToken* step_token);

  // The subgraph `name` of this graph, run for the task `input` describes (subgraph_run.cpp).
  asio::awaitable<NodeResult> run_subgraph(const std::string& name, NodeInput input);
  // `node`'s whole path: the subgraph nodes that lead to this graph, then `node`, by "/".
  std::string node_path(const std::string& node) const;
  // The retry policy in force for `node` of this graph (node_settings.cpp).
  RetryPolicy retry_policy_for(const std::string& node) const;
  // A channel's reducer: this graph's declaration, else the enclosing graphs', else overwrite.
  const std::string& reducer_for(const std::string& channel) const;
  // Takes one super-step from the run's shared budget; false once none is left.
  bool take_step();

  void apply_results(Progress& progress, const std::vector<Outcome>& outcomes);
  std::vector<PendingTask> route(Progress& progress, const std::vector<Outcome>& outcomes);
  std::vector<PendingTask> start_tasks(const GraphState& state, std::int64_t step);
  std::string checked_target(const std::string& from, const std::string& target) const;
  void add_resume_turn(GraphState& state, const json& resume_value) const;
  void write_input(GraphState& state, const json& input) const;

  asio::awaitable<std::string> save(const Progress& progress, CheckpointPhase phase,
                                    std::vector<PendingWrite> writes = {}, json extra = json());
  // Saves `checkpoint` as the thread's next one (refused when another run of the thread saved
  // first) and publishes it; returns its id.
  asio::awaitable<std::string> store_checkpoint(Checkpoint checkpoint,
                                                std::vector<PendingWrite> writes);
  // Drops the writes recorded during the step of `step_checkpoint` once its outcome is saved.
  asio::awaitable<void> release_step_writes(Progress& progress,
                                            const std::string& step_checkpoint);
  // Leaves progress.state empty.
  RunResult finish(Progress& progress, bool exhausted, std::string checkpoint_id);
  // Throws CancelledException naming `where` when the run is cancelled or past its deadline.
  void check_cancelled(const std::string& where, const CancelToken* step_token = nullptr) const;
  bool stop_requested() const;
  asio::awaitable<void> confirm_claim();
  void emit(GraphEvent event, StreamMode flag) const;
  std::string cache_key(const std::string& node, const NodeInput& input,
                        const CacheKeyPolicy& policy) const;

  const GraphEngine& engine_;
  const CompiledGraph& graph_;
  const RouteIndex& routes_;
  RunConfig config_;
  RunMetadata metadata_;
  EventSink sink_;          // the caller's; empty for non-streaming runs
  EventSink node_sink_;     // what nodes see as stream_cb: the caller's, filtered by mode
  // The engine's settings as they were when the run started (setters may replace them).
  std::shared_ptr<CheckpointStore> checkpoint_store_;
  ToolGate tool_gate_;
  bool checkpoints_;
  std::shared_ptr<RunTotals> totals_;
  RunServices services_;
  std::shared_ptr<RunStop> stop_;  // the caller's cancel and the deadline, for every wait
  ThreadClaim* claim_ = nullptr;   // top-level runs with a store
  RunContext context_;      // the per-run part of every node's RunContext
  std::mutex trace_mutex_;  // subgraph tasks on pool threads append their traces
  std::vector<std::string> trace_;
  bool nested_ = false;     // a subgraph run
  // A subgraph run resumed by a pause recorded before subgraphs kept their progress: the resume
  // value and answers reach every task of every step, as they did when it was saved.
  bool answers_every_step_ = false;
  const Execution* parent_ = nullptr;  // the run of the enclosing graph, for a subgraph run
  std::vector<std::string> path_;      // the subgraph nodes that lead to this graph
  std::string execution_key_;
  // A nested run's: the writes its steps applied, folded; its result for the parent.
  detail::FoldedWrites writes_made_;
  // A nested run's: the answers every task sees (answers_every_step_), and the interrupt it
  // paused with.
  std::map<std::string, json> nested_answers_;
  std::optional<NodeInterrupt> nested_interrupt_;
  // A nested run's progress when it ended with an error; null: none kept.
  json failed_run_;
  std::string latest_;     // the thread's latest checkpoint, which the next save must follow
};

}  // namespace vantorel::graph
