/*
 * Runs one compiled graph as a series of super-steps. Each entry point builds a Progress holding
 * the state, the due tasks, the step number, the checkpoint id and the barrier arrivals, and hands
 * it to drive. drive runs the step's tasks, applies their channel writes, routes to the next tasks
 * and saves a checkpoint after every step until no task is due. Tasks of one step all read the
 * same state snapshot and run either in sequence or on the engine's pool. A failure in one task
 * cancels its siblings through a step-local token, and an interrupt turns into a saved pause that
 * resume later answers. Counters in the shared RunTotals let nested executions add to the same
 * token totals and the same step budget.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include "execution.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

#include "join.hpp"
#include "lifecycle_events.hpp"
#include "serial_lane.hpp"
#include "task_writes.hpp"
#include "writes_in_checkpoint.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/exception_text.hpp"
#include "vantorel/core/holds.hpp"
#include "vantorel/core/stop_request.hpp"
#include "vantorel/graph/messages.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/hooks/hook_definition.hpp"
#include "vantorel/model/provider.hpp"

namespace vantorel::graph {

namespace {

// Key under which the engine keeps its own records: in checkpoint metadata (resumed_from and the
// pause record) and in a run's output when steps run out.
const char* const kEngineKey = "_vantorel";

// How often the serial lane looks whether its tasks let the lock go: short enough that nodes
// waiting on I/O or on a sibling soon overlap, long against the cost of a look.
constexpr std::chrono::microseconds kSerialLaneWatch{1000};

// Gives ids such as "3:0:agent" for the first task of step 3. The index is the task's position in
// the step's list, so two Sends to one node in one step still get distinct ids.
std::string task_id_for(std::int64_t step, std::size_t index, const std::string& node) {
  return std::to_string(step) + ":" + std::to_string(index) + ":" + node;
}

// Chooses the stream mode that must be on for a node's event to reach the sink. Token events need
// TOKENS, channel writes need UPDATES, and every other type needs EVENTS.
StreamMode flag_for(GraphEvent::Type type) {
  switch (type) {
    case GraphEvent::Type::LLM_TOKEN:
      return StreamMode::TOKENS;
    case GraphEvent::Type::CHANNEL_WRITE:
      return StreamMode::UPDATES;
    default:
      return StreamMode::EVENTS;
  }
}

// Event and record builders live outside the coroutines: GCC 12 miscompiles braced JSON
// literals inside coroutine bodies ("array used as initializer").
json interrupt_json(const json& value, const std::string& reason) {
  // Shape of an interrupt value as it is kept in RunResult and in pause records: the node's value
  // next to its reason.
  return {{"value", value}, {"reason", reason}};
}

// Expects value in the shape built by interrupt_json. It copies both members and adds the id the
// pause was saved under, which is empty when checkpoints are off.
GraphEvent interrupt_event(const std::string& node, const json& value,
                           const std::string& checkpoint_id) {
  return {GraphEvent::Type::INTERRUPT, node,
          {{"value", value["value"]}, {"reason", value["reason"]}, {"checkpoint_id", checkpoint_id}}};
}

// Carries every channel's current value, tagged with the step that produced it, for VALUES
// streaming.
GraphEvent values_event(std::int64_t step, const GraphState& state) {
  json values = json::object();
  for (const auto& [channel, slot] : state.channels()) append_new_member(values, channel, *slot.value);
  return {GraphEvent::Type::CHANNEL_WRITE, "", {{"step", step}, {"values", std::move(values)}}};
}

// Lists the node names of every task due in the step, whether the task is rerun or reused from
// stored writes.
GraphEvent debug_event(std::int64_t step, const std::vector<PendingTask>& tasks,
                       const std::string& checkpoint_id) {
  json names = json::array();
  for (const PendingTask& task : tasks) names.push_back(task.node);
  return {GraphEvent::Type::NODE_START, "",
          {{"step", step}, {"tasks", std::move(names)}, {"checkpoint_id", checkpoint_id}}};
}

// Only a Send's task carries its own input, so only its start event shows one.
GraphEvent start_event(const PendingTask& task, std::int64_t step) {
  json data = {{"step", step}, {"task_id", task.id}};
  if (task.send_input) data["input"] = *task.send_input;
  return {GraphEvent::Type::NODE_START, task.node, std::move(data)};
}

GraphEvent end_event(const PendingTask& task, std::int64_t step) {
  return {GraphEvent::Type::NODE_END, task.node, {{"step", step}, {"task_id", task.id}}};
}

// attempts is the attempt that failed last, counted from 1.
GraphEvent error_event(const std::string& node, const std::exception_ptr& error,
                       std::int32_t attempts) {
  return {GraphEvent::Type::ERROR, node, {{"message", exception_text(error)}, {"attempts", attempts}}};
}

// A copy of `from` that stands for it while a resume runs its step: saving it is how the resume
// claims the step, and a resume after a crash continues from it.
Checkpoint resume_claim(const Checkpoint& from) {
  Checkpoint claim = from;
  // The new id makes the claim a checkpoint of its own, and parent_id links it back to the paused
  // one.
  claim.id = Checkpoint::generate_id();
  claim.parent_id = from.id;
  claim.timestamp = checkpoint_now_ms();
  // Null metadata becomes an object so the engine key can be added. Metadata of any other
  // non-object type is left as it is and gets no resumed_from.
  if (claim.metadata.is_null()) claim.metadata = json::object();
  if (claim.metadata.is_object()) {
    json& engine = claim.metadata[kEngineKey];
    if (!engine.is_object()) engine = json::object();
    engine["resumed_from"] = from.id;
  }
  return claim;
}

// A new turn on a thread paused before its tool calls ran would put its messages between the
// calls and their results, which chat services refuse: that turn, every later one and the
// resume would all fail. Refused before anything runs, with the ways out.
void refuse_turn_before_calls(const std::string& thread_id, const std::vector<PendingTask>& paused,
                              const GraphState& before, const GraphState& after,
                              const json& input) {
  // The check fires per input channel under three conditions: asks_for_tools held for the
  // channel's value before the input, unanswered calls were open, and after the input
  // asks_for_tools no longer holds while unanswered_tool_calls is still non-empty.
  if (paused.empty() || !input.is_object()) return;
  for (const auto& [channel, value] : input.items()) {
    const json* was = before.find(channel);
    const json* now = after.find(channel);
    // Channels the input names but the state lacks, on either side, cannot break a tool exchange,
    // so they are skipped.
    if (was == nullptr || now == nullptr || !asks_for_tools(*was)) continue;
    const std::vector<ToolCall> open = unanswered_tool_calls(*was);
    if (open.empty() || asks_for_tools(*now) || unanswered_tool_calls(*now).empty()) continue;
    std::string calls;
    for (const ToolCall& call : open) {
      // Builds a list such as "lookup (id 'c1'), search (id 'c2')" for the error message.
      calls += (calls.empty() ? "" : ", ") + call.name + " (id '" + call.id + "')";
    }
    std::string nodes;
    for (const PendingTask& task : paused) nodes += (nodes.empty() ? "'" : ", '") + task.node + "'";
    throw std::runtime_error(
        "vantorel: run refused: thread '" + thread_id + "' is paused before node " + nodes +
        " ran the tool call" + (open.size() > 1 ? "s " : " ") + calls + ", and this input adds "
        "messages to '" + channel + "' after the assistant message that asked for them; a "
        "tool's result must directly follow its call, so the conversation would be refused by "
        "the model. Nothing was run or saved. Answer the pause first with "
        "engine.resume(thread_id, value) and send this turn after it, or answer each call "
        "yourself with a \"tool\" message carrying its tool_call_id (in this input or with "
        "engine.update_state)");
  }
}

std::string step_label(std::int64_t step) { return "before step " + std::to_string(step); }

// Steps are read back from the checkpoint store, which may hold any number there.
std::int64_t step_after(std::int64_t step, const std::string& thread_id) {
  if (step == std::numeric_limits<std::int64_t>::max()) {
    throw std::overflow_error("vantorel: thread '" + thread_id + "' is at step " +
                              std::to_string(step) +
                              ", which no step can follow; its checkpoint store holds a step "
                              "this engine did not write; continue on a new thread_id");
  }
  return step + 1;
}
std::string retry_label(const std::string& node) { return "while retrying node '" + node + "'"; }

}  // namespace

// Indexes the graph's routing by source node so that route looks up one node's plain targets,
// conditional edges and barriers without scanning every edge. The pointers refer into graph, which
// must outlive the index. A barrier is listed under each node it waits for, so that each of them
// can record its arrival.
RouteIndex::RouteIndex(const CompiledGraph& graph) {
  for (const Edge& edge : graph.edges) edges[edge.source].push_back(edge.target);
  for (const ConditionalEdge& edge : graph.conditional_edges) {
    conditional_edges[edge.source].push_back(&edge);
  }
  for (const BarrierJoin& barrier : graph.barriers) {
    for (const std::string& node : barrier.wait_for) barriers[node].push_back(&barrier);
  }
}

Execution::Execution(const GraphEngine& engine, const CompiledGraph& graph,
                     const RunConfig& config, RunMetadata metadata, EventSink sink,
                     bool checkpoints, std::shared_ptr<RunTotals> totals,
                     std::shared_ptr<RunStop> stop)
    : engine_(engine),
      graph_(graph),
      routes_(*engine.routes_.at(&graph)),
      config_(without_input(config)),
      metadata_(std::move(metadata)),
      sink_(std::move(sink)),
      checkpoint_store_(engine.checkpoint_store()),
      tool_gate_(engine.tool_gate()),
      checkpoints_(checkpoints && checkpoint_store_ != nullptr),
      totals_(totals ? std::move(totals) : std::make_shared<RunTotals>()),
      stop_(std::move(stop)) {
  // The caller's usage sink is taken only when the shared totals have none yet, so an execution
  // handed existing totals keeps the one already there.
  if (!totals_->caller) totals_->caller = config_.usage;
  if (totals_->run_key.empty()) {  // a top-level run's own
    // An execution handed totals that already have a run_key keeps that key and the steps_left
    // already counted, instead of starting a budget of its own.
    totals_->steps_left = config_.max_steps;
    totals_->run_key = Checkpoint::generate_id();
  }
  if (sink_) {
    // Forwards a node's event only if the stream mode asks for its type. Without a sink this stays
    // empty, and tasks get no event callback.
    node_sink_ = [this](const GraphEvent& event) {
      if (has_flag(config_.stream_mode, flag_for(event.type))) sink_(event);
    };
  }

  services_.tool_gate = &tool_gate_;
  services_.run_tool_call = detail::tool_call_runner(engine_.tool_execution_controller());
  // Captures the shared totals rather than this, so every model call's usage lands in the run-wide
  // counters and is passed on to the caller's sink when one is set.
  services_.add_usage = [totals = totals_](const ChatCompletion::Usage& usage) {
    totals->prompt += usage.prompt_tokens;
    totals->completion += usage.completion_tokens;
    totals->total += usage.total_tokens;
    if (totals->caller) totals->caller->add(usage);
  };
  services_.tokens_used = [totals = totals_] { return totals->total.load(); };
  services_.emit = node_sink_;
  // These callbacks capture this, so services_ and the context that points at it must not be used
  // after this Execution ends.
  services_.check_stop = [this](const std::string& where) { check_cancelled(where); };
  services_.run_subgraph = [this](const std::string& name, NodeInput input) {
    return run_subgraph(name, std::move(input));
  };

  // A stop built here joins the config's cancel token with the deadline. A stop passed in is used
  // as it is, and its node token is the one tasks see unless a step token replaces it.
  if (!stop_) stop_ = RunStop::make(config_.cancel_token, metadata_.deadline);
  context_.cancel_token = stop_->node_token();
  context_.model_token_budget = config_.model_token_budget;
  context_.run_id = metadata_.run_id;
  context_.budget_cancel_token = metadata_.budget_cancel_token;
  context_.deadline = metadata_.deadline;
  context_.trace_id = metadata_.trace_id;
  context_.thread_id = config_.thread_id;
  context_.stream_mode = config_.stream_mode;
  context_.store = engine_.get_store();
  context_.owner_scope = metadata_.owner_scope;
  context_.services = &services_;
  // execution_key_ is the run-wide key. It groups Execution-scope cache entries and stands in for
  // the hooks' run id when metadata has none.
  execution_key_ = totals_->run_key;
  services_.hooks = detail::lifecycle_hooks(
      engine_.hook_runtime(), metadata_.owner_scope,
      metadata_.run_id.empty() ? execution_key_ : metadata_.run_id, config_.cancel_token);
  services_.interposition = engine_.runtime_interposition();
}

// --- entry points ------------------------------------------------------------------------------

asio::awaitable<RunResult> Execution::run_fresh(const json& input) {
  Progress progress;
  std::optional<Checkpoint> latest;
  // With resume_if_exists set, the thread's latest checkpoint is the starting point: its state,
  // its barrier arrivals and the step after its own.
  if (config_.resume_if_exists && checkpoint_store_) {
    latest = co_await checkpoint_store_->load_latest_async(config_.thread_id);
  }
  if (latest) {
    progress.state = engine_.state_from_checkpoint(*latest);
    progress.step = step_after(latest->step, config_.thread_id);
    progress.checkpoint_id = latest->id;
    progress.barriers = latest->barrier_state;
    latest_ = latest->id;
  } else {
    progress.state = engine_.initial_state();
    // With no checkpoint to continue from, latest_ still records the thread's newest id, because
    // every later save is made against it.
    if (checkpoints_) latest_ = co_await checkpoint_store_->latest_id_async(config_.thread_id);
  }
  if (latest) {
    const std::vector<PendingTask> paused = GraphEngine::tasks_of(*latest);
    if (!paused.empty()) {
      // The input is tried on a copy, so a refused turn leaves progress.state untouched and
      // nothing has been saved when the error is thrown.
      GraphState turn = progress.state;
      write_input(turn, input);
      refuse_turn_before_calls(config_.thread_id, paused, progress.state, turn, input);
    }
  }
  if (services_.hooks.watch(HookPhase::MessageAdmitted)) {
    co_await run_hooks(HookPhase::MessageAdmitted,
                       detail::admitted_input(config_.thread_id, input));
  }
  write_input(progress.state, input);
  // Even when continuing a checkpoint, the first tasks come from the START edges evaluated on the
  // state that already holds the input, not from the checkpoint's pending tasks.
  progress.tasks = start_tasks(progress.state, progress.step);
  // The Before checkpoint stores the input and the first tasks before any node runs.
  if (checkpoints_) progress.checkpoint_id = co_await save(progress, CheckpointPhase::Before);
  co_return co_await conclude(std::move(progress));
}

asio::awaitable<RunResult> Execution::resume(Checkpoint checkpoint, json resume_value,
                                             std::string latest_id) {
  // latest_id is the thread's newest checkpoint as the caller read it. The claim and every later
  // save are made against it.
  latest_ = std::move(latest_id);
  Progress progress;
  progress.state = engine_.state_from_checkpoint(checkpoint);
  progress.tasks = GraphEngine::tasks_of(checkpoint);
  progress.step = checkpoint.step;
  progress.checkpoint_id = checkpoint.id;
  progress.barriers = checkpoint.barrier_state;
  // Stored writes are read only when checkpoints are on and tasks are due. Records of finished
  // tool calls fill finished_calls, and any other write marks its task as finished, so run_step
  // reuses that result instead of running the node.
  if (checkpoints_ && !progress.tasks.empty()) {
    // The tasks that finished before the pause (or before a crash) are not run again.
    std::vector<PendingWrite> writes =
        co_await detail::writes_of_async(*checkpoint_store_, checkpoint);
    for (const PendingWrite& write : writes) {
      if (detail::read_finished_calls(write, progress.finished_calls)) continue;
      progress.finished[write.task_id] = detail::from_pending_write(write);
    }
    // Claim the step before any of its nodes runs: of several resumes of one checkpoint, in
    // other processes too, only the first to save its claim goes on.
    progress.checkpoint_id = co_await store_checkpoint(resume_claim(checkpoint), std::move(writes));
    // keep_step_writes stops release_step_writes from clearing the recorded writes once this step
    // is saved.
    progress.keep_step_writes = checkpoint.interrupt_phase == CheckpointPhase::NodeInterrupt;
  }
  // The pause record is read before the resume value can add a turn to the state.
  take_answer(progress, checkpoint, resume_value);
  // A null resume value adds no conversation turn and runs no MessageAdmitted hook.
  if (!resume_value.is_null()) {
    if (services_.hooks.watch(HookPhase::MessageAdmitted)) {
      co_await run_hooks(HookPhase::MessageAdmitted,
                         detail::admitted_resume(checkpoint.thread_id, resume_value));
    }
    add_resume_turn(progress.state, resume_value);
  }
  co_return co_await conclude(std::move(progress));
}

// --- the super-step loop -----------------------------------------------------------------------

asio::awaitable<RunResult> Execution::drive(Progress progress) {
  // This id goes into the result. It starts as the entry checkpoint and moves to each checkpoint
  // saved after a completed step.
  std::string last_checkpoint = progress.checkpoint_id;
  while (!progress.tasks.empty()) {
    // When take_step refuses another step, the due tasks stay in progress and finish reports them
    // as next_nodes. A nested run instead throws StepsExhausted, which its parent's task records
    // as Exhausted.
    if (!take_step()) {
      if (stop_requested()) stop_at(progress, step_label(progress.step));
      if (nested_) throw StepsExhausted();
      co_return finish(progress, true, last_checkpoint);
    }
    if (stop_requested()) stop_at(progress, step_label(progress.step));

    // outcomes are indexed like progress.tasks, so outcome i belongs to task i.
    std::vector<Outcome> outcomes(progress.tasks.size());
    // cause is the index of the task whose failure cancelled its siblings; it is negative when no
    // such task exists.
    const std::ptrdiff_t cause = co_await run_step(progress, outcomes);

    // A failure ends the run with the error of the task that failed first; its siblings were
    // cancelled and their writes are dropped, but the tool calls any of them finished are kept.
    const bool failed = cause >= 0 || std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) {
      return o.kind == Outcome::Kind::Failed;
    });
    // Finished calls are saved before anything is rethrown, because once the error propagates this
    // step's outcomes are gone.
    if (failed) co_await keep_finished_calls(progress, outcomes);
    // The cause's own error is thrown rather than a sibling's cancellation. With no cause, the
    // first Failed outcome in task order is thrown.
    if (cause >= 0) std::rethrow_exception(outcomes[static_cast<std::size_t>(cause)].error);
    for (const Outcome& outcome : outcomes) {
      if (outcome.kind == Outcome::Kind::Failed) std::rethrow_exception(outcome.error);
    }

    const bool interrupted = std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) {
      return o.kind == Outcome::Kind::Interrupted;
    });
    // An interrupt takes precedence over exhaustion. The step's writes are not applied, and
    // finished siblings' writes go into the pause checkpoint.
    if (interrupted) co_return co_await pause(progress, outcomes);
    // A subgraph ran out of steps inside a task: the step stays unapplied and due, as a step
    // that was never started is when this level runs out; finished siblings' recorded writes
    // stay for the resume.
    const bool exhausted = std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) {
      return o.kind == Outcome::Kind::Exhausted;
    });
    if (exhausted) {
      if (nested_) throw StepsExhausted();
      co_return finish(progress, true, last_checkpoint);
    }

    // The step number is kept before the increment, so the VALUES event names the step that
    // produced the state.
    const std::int64_t step_run = progress.step;
    apply_results(progress, outcomes);
    progress.tasks = route(progress, outcomes);
    // Answers, reused results and paused subgraphs belong to the step just run. Clearing them
    // keeps them away from the next step's tasks, except answer_for_all in a run that answers
    // every step.
    progress.finished.clear();
    progress.answer.reset();
    if (!answers_every_step_) progress.answer_for_all.reset();
    progress.answers.clear();
    progress.finished_calls.clear();
    progress.subgraphs.clear();
    ++progress.step;
    if (checkpoints_) {
      const std::string step_checkpoint = progress.checkpoint_id;
      // The new checkpoint is Completed when routing left no task, and After otherwise.
      progress.checkpoint_id = co_await save(
          progress, progress.tasks.empty() ? CheckpointPhase::Completed : CheckpointPhase::After);
      last_checkpoint = progress.checkpoint_id;
      // The step's recorded writes are released only after the new checkpoint is saved, so a crash
      // in between still finds them.
      co_await release_step_writes(progress, step_checkpoint);
    }
    // Step events are the run's: a subgraph's steps are inside the step of its node, and its
    // state is not the run's.
    if (!nested_ && sink_ && has_flag(config_.stream_mode, StreamMode::VALUES)) {
      sink_(values_event(step_run, progress.state));
    }
  }
  // A deadline that passed while the last step ran ends the run as one that passed before it.
  if (stop_requested()) stop_at(progress, "after step " + std::to_string(progress.step - 1));
  co_return finish(progress, false, last_checkpoint);
}

asio::awaitable<RunResult> Execution::pause(Progress& progress,
                                            const std::vector<Outcome>& outcomes) {
  // The first interrupted task in task order is the one surfaced. pause is called only when some
  // outcome is Interrupted, so the search always finds one.
  std::size_t surfaced = outcomes.size();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].kind == Outcome::Kind::Interrupted) {
      surfaced = i;
      break;
    }
  }
  const Outcome& first = outcomes[surfaced];
  const std::string& node = progress.tasks[surfaced].node;
  json value = interrupt_json(first.value, first.reason);
  std::string checkpoint_id;
  if (checkpoints_) {
    std::vector<PendingWrite> writes;
    // Done tasks' results are saved with the pause, so the resume reuses them. Other tasks keep
    // only the tool calls they finished.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const Outcome& outcome = outcomes[i];
      if (outcome.kind == Outcome::Kind::Done) {
        writes.push_back(detail::to_pending_write(progress.tasks[i], outcome.result, progress.step));
      } else if (outcome.finished_calls && !outcome.finished_calls->empty()) {
        writes.push_back(detail::finished_calls_record(progress.tasks[i].id, progress.tasks[i].node,
                                                       *outcome.finished_calls, progress.step));
      }
    }
    checkpoint_id = co_await save(progress, CheckpointPhase::NodeInterrupt, std::move(writes),
                                  pause_metadata(progress, outcomes, surfaced));
    // The recorded writes of the step checkpoint are now held by the pause checkpoint, so they are
    // released.
    co_await release_step_writes(progress, progress.checkpoint_id);
  }
  // One pause, one event: the top level's, which names the node that asked by its path.
  if (nested_) {
    nested_interrupt_ = nested_pause(progress, outcomes, surfaced);
  } else {
    emit(interrupt_event(first.asked_by.empty() ? node : first.asked_by, value, checkpoint_id),
         StreamMode::EVENTS);
  }
  // The step was not applied, so the output is the state as it stood before the paused step.
  RunResult result = finish(progress, false, checkpoint_id);
  result.interrupted = true;
  result.interrupt_node = node;
  result.interrupt_value = std::move(value);
  co_return result;
}

// Builds the pause record with the surfaced task first and the other interrupted tasks after it in
// task order. Each task adds its own question, any questions in also_open with their inner paths
// appended to the task id, any paused subgraph run, and the answers it already holds, so a later
// pause does not lose them.
json Execution::pause_metadata(const Progress& progress, const std::vector<Outcome>& outcomes,
                               std::size_t surfaced) const {
  std::vector<detail::AskedQuestion> questions;
  std::map<std::string, std::map<std::string, json>> answers;
  std::map<std::string, json> subgraphs;
  auto ask = [&](std::size_t i) {
    const Outcome& outcome = outcomes[i];
    const PendingTask& task = progress.tasks[i];
    auto asked = [&](const std::vector<std::string>& inner, std::string key, json call,
                     json value) {
      detail::AskedQuestion question{{task.id}, task.node, std::move(key), std::move(call),
                                     std::move(value)};
      question.path.insert(question.path.end(), inner.begin(), inner.end());
      questions.push_back(std::move(question));
    };
    asked(outcome.path, outcome.question, outcome.call,
          interrupt_json(outcome.value, outcome.reason));
    if (outcome.also_open.is_array()) {
      for (const json& other : outcome.also_open) {
        std::vector<std::string> inner;
        // A missing path or non-string ids leave a question addressed to the task id alone.
        if (auto path = other.find("path"); path != other.end() && path->is_array()) {
          for (const json& id : *path) {
            if (id.is_string()) inner.push_back(id.get<std::string>());
          }
        }
        asked(inner, other.value("question", ""), other.value("call", json()),
              other.value("value", json()));
      }
    }
    if (!outcome.paused_run.is_null()) subgraphs[task.id] = outcome.paused_run;
    if (auto given = progress.answers.find(task.id); given != progress.answers.end()) {
      answers[task.id] = given->second;
    }
  };
  ask(surfaced);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i != surfaced && outcomes[i].kind == Outcome::Kind::Interrupted) ask(i);
  }
  return detail::pause_record(questions, answers, subgraphs);
}

void Execution::take_answer(Progress& progress, const Checkpoint& checkpoint,
                            const json& resume_value) {
  // The record stays null when the metadata has no engine entry, and read_pause then decides what
  // the resume value answers.
  json record;
  if (checkpoint.metadata.is_object()) {
    if (auto engine = checkpoint.metadata.find(kEngineKey); engine != checkpoint.metadata.end()) {
      record = *engine;
    }
  }
  take_answer(progress,
              detail::read_pause(record,
                                 checkpoint.interrupt_phase == CheckpointPhase::NodeInterrupt,
                                 resume_value));
}

void Execution::take_answer(Progress& progress, detail::RecordedPause pause) {
  progress.answers = std::move(pause.answers);
  progress.subgraphs = std::move(pause.subgraphs);
  progress.answer_for_all = std::move(pause.answer_for_all);
  progress.answer = std::move(pause.answer);
  // The answer joins the asking task's keyed answers, where it stays across that task's later
  // pauses.
  const std::optional<detail::Answer>& answer = progress.answer;
  // Only an answer addressed to a task of this level (a path of one id) with a question key is
  // kept. For example, path ["3:1:review"] with question "approve" sets
  // answers["3:1:review"]["approve"]. Deeper answers travel to the subgraph through task_start.
  if (answer && answer->path.size() == 1 && !answer->question.empty()) {
    progress.answers[answer->path.front()][answer->question] = answer->value;
  }
}

Execution::TaskStart Execution::task_start(const Progress& progress,
                                           const PendingTask& task) const {
  TaskStart start;
  if (answers_every_step_) {
    // A subgraph run started afresh by a pause recorded before subgraphs kept their own
    // progress: it hands the answer to every task, as it did when that pause was saved.
    start.resume_value = progress.answer_for_all;
    start.answers = nested_answers_;
    return start;
  }
  // Every task starts with the answer meant for all tasks. An answer whose remaining path ends at
  // this task overrides it.
  start.resume_value = progress.answer_for_all;
  std::optional<detail::Answer> below = detail::answer_below(progress.answer, task.id);
  if (below && below->path.empty()) start.resume_value = below->value;
  // A task whose subgraph was paused gets that run back, together with the part of the answer that
  // lies below it.
  if (auto paused = progress.subgraphs.find(task.id); paused != progress.subgraphs.end()) {
    json resumed = {{"run", paused->second}};
    if (below && !below->path.empty()) resumed["answer"] = detail::answer_to_json(*below);
    start.paused_subgraph = std::make_shared<const json>(std::move(resumed));
  }
  if (auto given = progress.answers.find(task.id); given != progress.answers.end()) {
    start.answers = given->second;
  }
  // Tool calls an earlier run of this task finished are handed in, so they are not made again.
  if (auto kept = progress.finished_calls.find(task.id); kept != progress.finished_calls.end()) {
    start.finished_calls = std::make_shared<detail::FinishedCalls>(kept->second);
  }
  return start;
}

asio::awaitable<void> Execution::keep_finished_calls(const Progress& progress,
                                                     const std::vector<Outcome>& outcomes) {
  // A nested execution passes its step's progress up before anything else, whether or not it saves
  // checkpoints itself.
  if (nested_) keep_nested_progress(progress, outcomes);
  // Without checkpoints or a saved step checkpoint there is nothing to attach the records to.
  if (!checkpoints_ || progress.checkpoint_id.empty()) co_return;
  const bool store_keeps = checkpoint_store_->keeps_pending_writes();
  std::vector<PendingWrite> records;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& outcome = outcomes[i];
    if (outcome.kind == Outcome::Kind::Done) {
      // A store that keeps pending writes has them already, recorded as each task finished.
      if (!store_keeps) {
        records.push_back(detail::to_pending_write(progress.tasks[i], outcome.result, progress.step));
      }
    } else if (outcome.finished_calls && !outcome.finished_calls->empty()) {
      records.push_back(detail::finished_calls_record(
          progress.tasks[i].id, progress.tasks[i].node, *outcome.finished_calls, progress.step));
    }
  }
  if (records.empty()) co_return;
  if (store_keeps) {
    for (const PendingWrite& record : records) {
      // A store that keeps pending writes takes each record against the step checkpoint as it is.
      co_await checkpoint_store_->put_writes_async(config_.thread_id, progress.checkpoint_id, record);
    }
    co_return;
  }
  // The step's checkpoint is saved again, the same one (still the thread's latest), with the
  // records in its own, each replacing what an earlier run of its task left there.
  std::optional<Checkpoint> step = co_await checkpoint_store_->load_by_id_async(progress.checkpoint_id);
  // If the step checkpoint can no longer be loaded, the records are dropped.
  if (!step) co_return;
  auto reading = detail::writes_of_async(*checkpoint_store_, *step);
  std::vector<PendingWrite> held = co_await std::move(reading);
  std::vector<PendingWrite> writes;
  for (PendingWrite& write : held) {
    // For example, held writes for tasks A and B and a record for B keep A's write and replace B's
    // with the new record.
    const bool replaced = std::any_of(records.begin(), records.end(), [&](const PendingWrite& r) {
      return r.task_id == write.task_id;
    });
    if (!replaced) writes.push_back(std::move(write));
  }
  for (PendingWrite& record : records) writes.push_back(std::move(record));
  detail::hold_writes(*checkpoint_store_, *step, writes);
  // The claim is confirmed before the save, as with every save this execution makes.
  co_await confirm_claim();
  co_await checkpoint_store_->save_if_latest_async(*step, writes, latest_);
}

asio::awaitable<std::ptrdiff_t> Execution::run_step(Progress& progress,
                                                    std::vector<Outcome>& outcomes) {
  std::vector<std::size_t> to_run;
  // trace_ is also read by finish, so appending to it is done under the lock.
  std::unique_lock trace_lock(trace_mutex_);
  for (std::size_t i = 0; i < progress.tasks.size(); ++i) {
    const PendingTask& task = progress.tasks[i];
    trace_.push_back(task.node);
    // A task reused from stored writes becomes Done without running, so it emits no start or end
    // event.
    if (auto it = progress.finished.find(task.id); it != progress.finished.end()) {
      outcomes[i].kind = Outcome::Kind::Done;
      outcomes[i].result = it->second;
    } else {
      to_run.push_back(i);
    }
  }
  trace_lock.unlock();
  if (!nested_ && sink_ && has_flag(config_.stream_mode, StreamMode::DEBUG)) {
    sink_(debug_event(progress.step, progress.tasks, progress.checkpoint_id));
  }

  // Siblings share a token of their own, so that one task's failure cancels the others without
  // cancelling the run's token, which the caller owns; the run's stop cancels it too.
  StepControl control;
  StepControl* shared = nullptr;
  // A step token exists only when more than one task runs. A lone task's failure needs no sibling
  // cancelled.
  if (to_run.size() > 1) {
    control.token = stop_->token()->make_child();
    shared = &control;
    // A lone task needs no record: its writes reach the store with the step's checkpoint. A
    // store that keeps no pending writes has a failed step's finished tasks kept at its end.
    if (checkpoints_ && !progress.checkpoint_id.empty() &&
        checkpoint_store_->keeps_pending_writes()) {
      // With record_in set, each task that finishes writes its result to the store at once, so a
      // crash later in the step does not lose it.
      control.record_in = progress.checkpoint_id;
      progress.recorded_writes = true;
    }
  }
  const GraphState& state = progress.state;
  auto make = [&](std::size_t k) {
    const std::size_t i = to_run[k];
    const PendingTask& task = progress.tasks[i];
    return run_task(state, task, progress.step, task_start(progress, task), outcomes[i], shared, i);
  };
  // The claim is confirmed once before the first node of the step runs.
  if (!to_run.empty()) co_await confirm_claim();
  // The pool is used only for two or more tasks. Otherwise the tasks run one after another in this
  // coroutine, in task order.
  if (engine_.pool_ && to_run.size() > 1) {
    co_await run_on_pool(progress, to_run, make);
  } else {
    for (std::size_t k = 0; k < to_run.size(); ++k) co_await make(k);
  }
  // The first failure's index, if any task claimed it in run_task.
  co_return control.cause.load();
}

template <class Make>
asio::awaitable<void> Execution::run_on_pool(const Progress& progress,
                                             const std::vector<std::size_t>& to_run, Make& make) {
  std::vector<std::size_t> parallel;
  std::vector<std::size_t> serial;
  for (std::size_t k = 0; k < to_run.size(); ++k) {
    // Entries of parallel and serial are positions k in to_run, which is what make takes. A node
    // that is missing or null counts as unlocked.
    auto node = graph_.nodes.find(progress.tasks[to_run[k]].node);
    const bool locked = node != graph_.nodes.end() && node->second && node->second->holds_process_lock();
    (locked ? serial : parallel).push_back(k);
  }
  asio::any_io_executor pool = run_executor(engine_.pool_->get().get_executor(), stop_);
  if (serial.empty()) {
    co_await detail::run_all_on(pool, to_run.size(), make);
    co_return;
  }
  // The lane's tasks run on this coroutine's own thread, as they would with one worker: a
  // Python run's thread keeps its interpreter thread state, and the lock is not handed around.
  auto arrivals = std::make_shared<detail::Arrivals>(parallel.size() + 1);  // + the lane
  for (std::size_t k : parallel) {
    asio::co_spawn(pool, make(k), [arrivals](std::exception_ptr error) {
      arrivals->arrive(std::move(error));
    });
  }
  // For example, with 4 workers and 3 locked tasks the lane gets min(3, 2) = 2 helpers.
  const std::size_t helpers =
      std::min<std::size_t>(engine_.worker_count_ - 1, serial.size() - 1);
  auto lane = std::make_shared<detail::SerialLane>(
      serial.size(), helpers, kSerialLaneWatch,
      [&make, &serial](std::size_t j) { return make(serial[j]); },
      [arrivals] { arrivals->arrive(); });
  auto driving = lane->drive(pool);
  // The lane is driven to its end before the arrivals are awaited, so this coroutine stays busy
  // with the locked tasks meanwhile.
  co_await std::move(driving);
  auto all = arrivals->wait();
  co_await std::move(all);
  // A lane error is thrown in preference to the first error of the parallel tasks.
  if (auto error = lane->error()) std::rethrow_exception(error);
  if (auto error = arrivals->first_error()) std::rethrow_exception(error);
}

asio::awaitable<void> Execution::run_task(const GraphState& state, const PendingTask& task,
                                          std::int64_t step, TaskStart start, Outcome& outcome,
                                          StepControl* control, std::size_t index) {
  // Calls a failed earlier run of the task finished stay with the outcome whatever it is.
  outcome.finished_calls = start.finished_calls ? std::move(start.finished_calls)
                                                : std::make_shared<detail::FinishedCalls>();
  // This is null for a lone task, which then sees only the run's stop.
  const CancelToken* step_token = control ? control->token.get() : nullptr;
  if (stop_->stopped()) {
    // Nothing new starts once the run is cancelled or past its deadline.
    outcome.kind = Outcome::Kind::Failed;
    outcome.error = std::make_exception_ptr(stop_->error("before node '" + task.node + "' started"));
    co_return;
  }
  if (step_token && step_token->is_cancelled()) {
    // A sibling has already failed (or the run was cancelled): the step's result is decided.
    outcome.kind = Outcome::Kind::Failed;
    outcome.error = std::make_exception_ptr(
        CancelledException("vantorel: node '" + task.node + "' not started: its step was cancelled"));
    co_return;
  }
  // A Send's input is the dispatch's private view: its members overlay the step's state.
  std::optional<GraphState> overlay;
  // Only an object input overlays the state, and the whole state is copied for it. Any other send
  // input leaves the task reading the shared snapshot.
  if (task.send_input && task.send_input->is_object()) {
    overlay = state;
    for (const auto& [channel, value] : task.send_input->items()) overlay->set(channel, value);
  }
  // Each task gets its own copy of the run context, carrying its step, node name and answers.
  RunContext ctx = context_;
  ctx.step = static_cast<std::int32_t>(step);
  ctx.node_name = task.node;
  ctx.resume_value = std::move(start.resume_value);
  ctx.answers = std::move(start.answers);
  ctx.kept_across_retries = outcome.finished_calls;
  ctx.paused_subgraph = std::move(start.paused_subgraph);
  // The step token replaces the run's node token, so cancelling siblings reaches this task's node
  // code.
  if (control) ctx.cancel_token = control->token;
  NodeInput input{overlay ? *overlay : state, ctx, node_sink_ ? &node_sink_ : nullptr};

  emit(start_event(task, step), StreamMode::EVENTS);

  const RetryPolicy policy = retry_policy_for(task.node);
  std::string key;
  std::string cache_group;  // Execution-scope entries are the run's, dropped when it ends
  // Caching is used only when no sink is set. A cache hit makes the outcome Done, so the attempt
  // loop below never runs.
  if (auto cache_policy = sink_ ? std::nullopt : engine_.cache_policy_for(node_path(task.node))) {
    key = cache_key(task.node, input, *cache_policy);
    if (cache_policy->scope == CacheScope::Execution) cache_group = execution_key_;
    if (auto hit = engine_.node_cache_.lookup(key)) {
      outcome.kind = Outcome::Kind::Done;
      outcome.result = std::move(*hit);
    }
  }

  // The loop runs while the outcome is still Pending. Each handler that sets a kind ends it, and a
  // plain error leaves it for a retry.
  for (std::int32_t attempt = 1; outcome.kind == Outcome::Kind::Pending; ++attempt) {
    std::exception_ptr error;
    try {
      outcome.result = co_await dispatch(task.node, input);
      outcome.kind = Outcome::Kind::Done;
      if (!key.empty()) {
        // The run is flagged once it has put entries in its own cache group.
        if (!cache_group.empty()) totals_->cached_for_run = true;
        engine_.node_cache_.insert(std::move(key), outcome.result, std::move(cache_group));
      }
    } catch (const NodeInterrupt& interrupt) {
      outcome.kind = Outcome::Kind::Interrupted;
      outcome.reason = interrupt.reason;
      outcome.value = interrupt.value;
      outcome.question = interrupt.question;
      outcome.call = interrupt.call;
      outcome.also_open = interrupt.also_open;
      outcome.path = interrupt.path;
      outcome.paused_run = interrupt.paused_run;
      // asked_by is set only when a subgraph paused inside the node, so the pause event names the
      // inner node.
      if (!interrupt.paused_run.is_null()) outcome.asked_by = interrupt.node;
    } catch (const StepsExhausted&) {
      outcome.kind = Outcome::Kind::Exhausted;
    } catch (const CancelledException&) {
      // A cancellation is neither retried nor wrapped in NodeExecutionError.
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = std::current_exception();
    } catch (const RunStopRequested&) {
      // The host asked the run to stop: another attempt would defy it.
      emit(error_event(task.node, std::current_exception(), attempt), StreamMode::EVENTS);
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = std::make_exception_ptr(
          NodeExecutionError(task.node, attempt, std::current_exception()));
    } catch (const HookBoundaryBlocked&) {
      // The hooks' verdict stands: running the node again would only ask them again.
      emit(error_event(task.node, std::current_exception(), attempt), StreamMode::EVENTS);
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = std::make_exception_ptr(
          NodeExecutionError(task.node, attempt, std::current_exception()));
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) break;
    // Attempts run from 1. With max_retries 2 the node runs at most 3 times, and the third error
    // fails it because 3 > 2. A cancelled step ends the retries at once.
    if (attempt > policy.max_retries || (step_token && step_token->is_cancelled())) {
      emit(error_event(task.node, error, attempt), StreamMode::EVENTS);
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = std::make_exception_ptr(NodeExecutionError(task.node, attempt, error));
      break;
    }
    try {
      co_await wait_before_retry(task.node, attempt, policy, error, step_token);
    } catch (...) {
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = std::current_exception();
    }
  }
  // A result recorded in the store is kept across a crash. If recording fails, the task fails,
  // because a resume could not trust the write.
  if (outcome.kind == Outcome::Kind::Done && control && !control->record_in.empty()) {
    PendingWrite pending = detail::to_pending_write(task, outcome.result, step);
    std::exception_ptr failed;
    try {
      co_await confirm_claim();
      co_await checkpoint_store_->put_writes_async(config_.thread_id, control->record_in,
                                                            pending);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = failed;
    }
  }
  if (outcome.kind == Outcome::Kind::Done) {
    emit(end_event(task, step), StreamMode::EVENTS);
  } else if (outcome.kind == Outcome::Kind::Failed && control) {
    std::ptrdiff_t none = -1;
    // Only the first failing task sets the cause and cancels the step token. Later failures leave
    // both as they are.
    if (control->cause.compare_exchange_strong(none, static_cast<std::ptrdiff_t>(index))) {
      control->token->cancel();
    }
  }
}

asio::awaitable<NodeResult> Execution::dispatch(const std::string& node, NodeInput input) {
  auto it = graph_.nodes.find(node);
  if (it == graph_.nodes.end() || !it->second) {
    throw std::runtime_error("vantorel: node '" + node + "' was not built by the compiler");
  }
  co_return co_await it->second->run(input);
}

asio::awaitable<void> Execution::wait_before_retry(const std::string& node, std::int32_t attempt,
                                                   const RetryPolicy& policy,
                                                   std::exception_ptr error,
                                                   const CancelToken* step_token) {
  // For example, with initial 200 ms, multiplier 2 and attempt 3 the delay is 800 ms, capped by
  // max 500 to 500 ms. Jitter of 10% then spreads it over 450–550 ms.
  double delay = policy.initial_delay_ms * std::pow(policy.backoff_multiplier, attempt - 1);
  delay = std::min<double>(delay, policy.max_delay_ms);
  if (policy.jitter_pct > 0) {
    // Each thread seeds its own generator once, so concurrent retries share no random state.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> spread(-policy.jitter_pct / 100.0,
                                                  policy.jitter_pct / 100.0);
    delay *= 1.0 + spread(random);
  }
  // A rate limit's retry-after can only lengthen the wait. A retry-after of 2 s raises a 500 ms
  // delay to 2000 ms.
  holds<RateLimitError>(error, [&](const RateLimitError& limited) {
    if (limited.retry_after_seconds() > 0) {
      delay = std::max<double>(delay, limited.retry_after_seconds() * 1000.0);
    }
  });
  // Sleep in short slices so that a cancelled run stops waiting promptly.
  auto remaining = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, delay)));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (remaining.count() > 0) {
    check_cancelled(retry_label(node), step_token);
    const auto slice = std::min(remaining, std::chrono::milliseconds(50));
    timer.expires_after(slice);
    co_await timer.async_wait(asio::use_awaitable);
    remaining -= slice;
  }
  check_cancelled(retry_label(node), step_token);
}

// --- writes and routing ------------------------------------------------------------------------

void Execution::apply_results(Progress& progress, const std::vector<Outcome>& outcomes) {
  const bool updates = sink_ && has_flag(config_.stream_mode, StreamMode::UPDATES);
  auto apply = [&](const std::string& node, const std::vector<ChannelWrite>& writes,
                   bool reported) {
    for (const ChannelWrite& write : writes) {
      progress.state.apply(write, reducer_for(write.channel));
      // A nested execution also collects its writes, merged with the parent's reducers, for the
      // parent's state.
      if (nested_) writes_made_.add(write, parent_->reducer_for(write.channel));
    }
    if (!updates || reported) return;
    for (const ChannelWrite& write : writes) {
      sink_({GraphEvent::Type::CHANNEL_WRITE, node,
             {{"channel", write.channel},
              {"value", write.value},
              {"mode", write.mode == ChannelWrite::Mode::OVERWRITE ? "overwrite" : "reduce"}}});
    }
  };
  // Every write is checked for reserved channels before any is applied, so a refused write leaves
  // the state untouched.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const NodeResult& result = outcomes[i].result;
    for (const ChannelWrite& write : result.writes) {
      refuse_reserved_channel(write.channel, "node '" + node_path(progress.tasks[i].node) + "'");
    }
    if (result.command) {
      for (const ChannelWrite& write : result.command->updates) {
        refuse_reserved_channel(write.channel, "node '" + node_path(progress.tasks[i].node) + "'");
      }
    }
  }
  // Writes are applied in task order, each task's own writes before its command's updates, so with
  // reducers the order fixes the result.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const NodeResult& result = outcomes[i].result;
    const std::string& node = progress.tasks[i].node;
    // A subgraph's writes were reported inside it, by the nodes that made them, as they applied.
    auto spec = graph_.node_specs.find(node);
    const bool reported = spec != graph_.node_specs.end() && spec->second.type == "subgraph";
    apply(node, result.writes, reported);
    if (result.command) apply(node, result.command->updates, reported);
  }
}

std::string Execution::checked_target(const std::string& from, const std::string& target) const {
  // END_NODE is accepted without being a node. Any other target must be declared in node_specs.
  if (target == END_NODE || graph_.node_specs.count(target)) return target;
  throw std::runtime_error("vantorel: node '" + from + "' routes to '" + target +
                           "', which is not a node of graph '" + graph_.name +
                           "'; route to a declared node or to \"" + END_NODE + "\"");
}

std::vector<PendingTask> Execution::route(Progress& progress,
                                          const std::vector<Outcome>& outcomes) {
  std::vector<PendingTask> next;
  std::set<std::string> scheduled;
  // next_step throws before any task is built if the step cannot advance.
  const std::int64_t next_step = step_after(progress.step, config_.thread_id);
  auto schedule = [&](const std::string& from, const std::string& target) {
    // The scheduled set lets an edge target run once per step even if several tasks route to it.
    // Sends bypass this check, so each Send gets a task.
    if (checked_target(from, target) == END_NODE || !scheduled.insert(target).second) return;
    next.push_back({target, std::nullopt, task_id_for(next_step, next.size(), target)});
  };
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const std::string& node = progress.tasks[i].node;
    const NodeResult& result = outcomes[i].result;
    // A command's goto replaces the node's plain and conditional edges. Its sends and barrier
    // arrivals still count.
    if (result.command && !result.command->goto_node.empty()) {
      schedule(node, result.command->goto_node);
    } else {
      if (auto it = routes_.edges.find(node); it != routes_.edges.end()) {
        for (const std::string& target : it->second) schedule(node, target);
      }
      if (auto it = routes_.conditional_edges.find(node); it != routes_.conditional_edges.end()) {
        for (const ConditionalEdge* edge : it->second) {
          // Conditions are evaluated on the state after this step's writes were applied.
          const std::string key = ConditionRegistry::instance().evaluate(
              edge->condition, progress.state, edge->options);
          schedule(node, edge->target_for(key));
        }
      }
    }
    for (const Send& send : result.sends) {
      checked_target(node, send.target_node);
      if (send.target_node == END_NODE) continue;
      next.push_back({send.target_node, send.input, task_id_for(next_step, next.size(), send.target_node)});
    }
    auto waiting = routes_.barriers.find(node);
    if (waiting == routes_.barriers.end()) continue;
    for (const BarrierJoin* barrier : waiting->second) {
      // Arrivals are kept across steps in progress.barriers. With wait_for {a, b}, a finishing in
      // step 2 and b in step 3 schedules the target after step 3 and clears its record.
      auto& arrived = progress.barriers[barrier->target];
      arrived.insert(node);
      const bool complete = std::all_of(barrier->wait_for.begin(), barrier->wait_for.end(),
                                        [&](const std::string& name) { return arrived.count(name); });
      if (complete) {
        progress.barriers.erase(barrier->target);
        schedule(node, barrier->target);
      }
    }
  }
  return next;
}

std::vector<PendingTask> Execution::start_tasks(const GraphState& state, std::int64_t step) {
  std::vector<PendingTask> tasks;
  std::set<std::string> scheduled;
  auto schedule = [&](const std::string& target) {
    // START edges that lead to END schedule nothing, yet still leave tasks empty, which lets the
    // entry fallback below run.
    if (checked_target(START_NODE, target) == END_NODE || !scheduled.insert(target).second) return;
    tasks.push_back({target, std::nullopt, task_id_for(step, tasks.size(), target)});
  };
  for (const Edge& edge : graph_.edges) {
    if (edge.source == START_NODE) schedule(edge.target);
  }
  for (const ConditionalEdge& edge : graph_.conditional_edges) {
    if (edge.source != START_NODE) continue;
    schedule(edge.target_for(ConditionRegistry::instance().evaluate(edge.condition, state, edge.options)));
  }
  // graph_.entry is used only when no START edge produced a task.
  if (tasks.empty() && !graph_.entry.empty()) schedule(graph_.entry);
  return tasks;
}

void Execution::write_input(GraphState& state, const json& input) const {
  if (input.is_null()) return;
  if (!input.is_object()) {
    throw std::invalid_argument("vantorel: RunConfig.input must be a dict of channel values, not " +
                                std::string(input.type_name()));
  }
  // Every channel is checked before any is written, so a refused input changes nothing.
  for (const auto& [channel, value] : input.items()) refuse_reserved_channel(channel, "RunConfig.input");
  const ReducerRegistry& reducers = ReducerRegistry::instance();
  for (const auto& [channel, value] : input.items()) {
    const std::string& reducer = graph_.reducer_for(channel);
    // An overwriting channel takes the value as it is, and so does an empty channel that the
    // built-in append reducer extends by a list (a conversation handed in): one copy, not the
    // reducer's two.
    const json* current = state.find(channel);
    // For example, handing [m1, m2] to an empty append channel stores the list as it is, while a
    // channel already holding [m0] goes through the reducer.
    const bool appended_to_nothing =
        reducers.is_builtin_append(reducer) && value.is_array() &&
        (current == nullptr || current->is_null() || (current->is_array() && current->empty()));
    if (reducer == "overwrite" || appended_to_nothing) {
      state.set(channel, value);
    } else {
      state.apply({channel, value}, reducer);
    }
  }
}

void Execution::add_resume_turn(GraphState& state, const json& resume_value) const {
  const json* messages = state.find("messages");
  // Only a messages channel that is a list or null gets a turn. Any other value, or no such
  // channel, leaves the state unchanged.
  if (messages == nullptr || !(messages->is_array() || messages->is_null())) return;
  // Inside a tool-call exchange (the last message asks for tools) a user turn would separate the
  // calls from their results, which chat models reject; the answer still reaches the node.
  if (messages->is_array() && !messages->empty()) {
    const json& last = messages->back();
    if (last.is_object() && last.contains("tool_calls") && last["tool_calls"].is_array() &&
        !last["tool_calls"].empty()) {
      return;
    }
  }
  // A string answer becomes the turn's text, and any other value is serialised to text with
  // dump_json.
  json updated = messages->is_array() ? *messages : json::array();
  updated.push_back({{"role", "user"},
                     {"content", resume_value.is_string() ? resume_value.get<std::string>()
                                                          : dump_json(resume_value)}});
  state.set("messages", std::move(updated));
}

// --- checkpoints, results, events --------------------------------------------------------------

asio::awaitable<std::string> Execution::save(const Progress& progress, CheckpointPhase phase,
                                             std::vector<PendingWrite> writes, json extra) {
  // progress.checkpoint_id goes to make_checkpoint along with the state, the due tasks and the
  // step.
  Checkpoint checkpoint = engine_.make_checkpoint(
      progress.state, config_.thread_id, progress.checkpoint_id, phase, progress.tasks,
      progress.step, checkpoint_store_->accepts_shared_values());
  checkpoint.barrier_state = progress.barriers;
  if (!progress.tasks.empty()) checkpoint.current_node = progress.tasks.front().node;
  if (extra.is_object()) {
    // Extra members go under the engine key of the metadata, next to anything make_checkpoint put
    // there.
    for (const auto& [key, value] : extra.items()) checkpoint.metadata[kEngineKey][key] = value;
  }
  co_return co_await store_checkpoint(std::move(checkpoint), std::move(writes));
}

asio::awaitable<std::string> Execution::store_checkpoint(Checkpoint checkpoint,
                                                         std::vector<PendingWrite> writes) {
  // The writes are held before the claim is confirmed and the checkpoint is saved against latest_.
  // latest_ advances only after the save returns, so a failed save leaves it pointing at the
  // previous checkpoint.
  detail::hold_writes(*checkpoint_store_, checkpoint, writes);
  co_await confirm_claim();
  co_await checkpoint_store_->save_if_latest_async(checkpoint, writes, latest_);
  latest_ = checkpoint.id;
  if (services_.hooks.watch(HookPhase::CheckpointPublished)) {
    co_await run_hooks(HookPhase::CheckpointPublished, detail::published_checkpoint(checkpoint));
  }
  co_return checkpoint.id;
}

asio::awaitable<void> Execution::release_step_writes(Progress& progress,
                                                     const std::string& step_checkpoint) {
  // Saved with the step's outcome, the writes are no longer needed; left behind, they would
  // make a later resume from that checkpoint skip nodes it means to run again.
  if (progress.recorded_writes && !progress.keep_step_writes) {
    co_await checkpoint_store_->clear_writes_async(config_.thread_id, step_checkpoint);
  }
  progress.recorded_writes = false;
  progress.keep_step_writes = false;
}

RunResult Execution::finish(Progress& progress, bool exhausted, std::string checkpoint_id) {
  RunResult result;
  // The run's state ends here: values nothing else shares move into the output uncopied.
  result.output = progress.state.take_values();
  if (exhausted) {
    json next = json::array();
    for (const PendingTask& task : progress.tasks) next.push_back(task.node);
    // The due tasks are listed so the caller can see which nodes would have run next.
    result.output[kEngineKey] = {{"max_steps_exhausted", true}, {"next_nodes", next}};
  }
  result.checkpoint_id = std::move(checkpoint_id);
  {
    std::lock_guard lock(trace_mutex_);
    result.execution_trace = trace_;
  }
  // Totals are kept in 64 bits but reported in 32, so 5,000,000,000 reports as INT32_MAX and a
  // negative total reports as 0.
  auto clamp = [](std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, INT32_MAX));
  };
  result.usage.prompt_tokens = clamp(totals_->prompt.load());
  result.usage.completion_tokens = clamp(totals_->completion.load());
  result.usage.total_tokens = clamp(totals_->total.load());
  return result;
}

bool Execution::stop_requested() const { return stop_->stopped(); }

asio::awaitable<void> Execution::confirm_claim() {
  // With no claim there is nothing to confirm, and the caller goes on at once.
  if (claim_) co_await claim_->confirm();
}

void Execution::check_cancelled(const std::string& where, const CancelToken* step_token) const {
  // The run's stop is checked before the step token, so a run-wide stop reports its own error
  // rather than a sibling's.
  if (stop_->stopped()) throw stop_->error(where);
  if (step_token && step_token->is_cancelled()) {
    throw CancelledException("vantorel: step cancelled after a sibling node failed — " + where);
  }
}

void Execution::emit(GraphEvent event, StreamMode flag) const {
  // Unlike node_sink_, this takes the mode from the caller, so the same event type can be gated by
  // different modes.
  if (sink_ && has_flag(config_.stream_mode, flag)) sink_(event);
}

}  // namespace vantorel::graph
