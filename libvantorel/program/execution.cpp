#include "execution.hpp"

#include <algorithm>
#include <future>
#include <new>
#include <set>
#include <stdexcept>

#include "executable_check.hpp"
#include "kept_values.hpp"
#include "sealed_graph.hpp"
#include "vantorel/core/holds.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/core/stop_request.hpp"

namespace vantorel::program::detail {

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A result's canonical record holds its output one level down, and records are read back to
// kMaxJsonDepth levels.
constexpr int kOutputDepth = kMaxJsonDepth - 1;

// Why main's output text could not be read back into a value: JSON.stringify writes every
// string it is given, lone surrogates as escapes no reader takes back.
std::string unreadable_output(const json::exception& error) {
  if (const auto* deep = dynamic_cast<const JsonDepthError*>(&error)) return "it " + deep->detail();
  std::string why = "it holds a string or member name with a lone surrogate, which is not Unicode text";
  const std::string what = error.what();
  if (std::size_t near = what.find("last read: "); near != std::string::npos) {
    why += " (" + what.substr(near, what.find(';', near) - near) + ")";
  }
  return why;
}

// The request to stop the whole run that `error` carries, if any: a KeyboardInterrupt raised in
// a Python node, say, which ends the program run as it ends a graph run.
std::exception_ptr stop_request(const std::exception_ptr& error) {
  if (holds<RunStopRequested>(error)) return error;
  std::exception_ptr inner;
  holds<graph::NodeExecutionError>(error, [&](const graph::NodeExecutionError& failed) { inner = failed.inner(); });
  return inner ? stop_request(inner) : nullptr;
}

std::string host_heap_message(const HostHeap& heap) {
  return "the host's runs together hold its ceiling of " + std::to_string(heap.ceiling() >> 20) +
         " MiB of program heap and journals, and this run could not take more; start fewer "
         "memory-hungry runs at once on this host, or have each hold less";
}

}  // namespace

// One graph run of a run command. A graph with effectful nodes is watched: the nodes whose
// attempts have begun and not ended are kept, since when the run is stopped those are the nodes
// whose outcome nobody knows. Watching costs an event per node, so other graphs go unwatched.
struct Execution::GraphRun {
  GraphRun(const SealedCoreDefinition& definition, bool watched)
      : sealed(&definition), watch(watched) {}

  graph::EventSink sink() {
    return [this](const graph::GraphEvent& event) {
      std::lock_guard lock(mutex);
      if (event.type == graph::GraphEvent::Type::NODE_START) {
        in_flight.insert(event.node_name);
        ++dispatched;
      } else if (event.type == graph::GraphEvent::Type::NODE_END ||
                 event.type == graph::GraphEvent::Type::ERROR) {
        if (auto it = in_flight.find(event.node_name); it != in_flight.end()) in_flight.erase(it);
      }
    };
  }

  const SealedCoreDefinition* sealed;
  bool watch;
  std::shared_ptr<UsageAccumulator> tokens = std::make_shared<UsageAccumulator>();
  mutable std::mutex mutex;
  std::multiset<std::string> in_flight;  // guarded by mutex
  std::uint64_t dispatched = 0;          // guarded by mutex
};

Execution::Execution(std::shared_ptr<ProgramRuntime::Shared> shared, ProgramVersion version,
                     ProgramTransition transition, std::shared_ptr<RunControl> control,
                     ChildScope scope)
    : shared_(std::move(shared)),
      version_(std::move(version)),
      state_(std::move(transition)),
      control_(std::move(control)),
      scope_(std::move(scope)),
      journal_share_(&shared_->heap) {}

std::uint64_t Execution::wall_time_used() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started_at_)
                                        .count());
}

ProgramResult Execution::execute() {
  started_at_ = std::chrono::steady_clock::now();
  deadline_ = deadline_after(state_.budget.wall_time_ms);
  const ProgramBundle& bundle = version_.bundle();
  if (shared_->config.on_start) shared_->config.on_start(state_.run_id);

  ProgramResultFields fields;
  fields.run_id = state_.run_id;
  fields.program_version_id = version_.id();
  if (state_.attempt > 1) {
    // The journal holds what the executables did before; other code cannot carry it on.
    if (auto changed = changed_executable(shared_->config.catalog->config().registry,
                                          bundle.executables())) {
      fields.status = ProgramTerminalStatus::CheckpointIncompatible;
      fields.failure = ProgramFailure{"executable_changed",
                                      "the suspended run cannot go on: " + changed_message(*changed),
                                      "", "", 0, json{{"executable", changed->name}}};
      return finish(std::move(fields));
    }
  }

  SandboxLimits limits;
  limits.heap_bytes = kRunHeapBytes;
  limits.operations = state_.budget.max_program_operations;
  limits.wall_time_ms = state_.budget.wall_time_ms;
  limits.cancelled = &control_->flag();
  limits.host_heap = &shared_->heap;
  for (const json& entry : state_.journal) {
    if (entry.is_object() && entry.contains("result")) journal_bytes_ += held_bytes(entry["result"]);
  }
  // A resumed run's journal is in memory already.
  journal_share_.cover_anyway(journal_bytes_);
  std::optional<JsSandbox> made;
  try {
    made.emplace(limits);
  } catch (const std::bad_alloc&) {
    fields.status = ProgramTerminalStatus::BudgetExhausted;
    fields.failure = ProgramFailure{"heap_limit", host_heap_message(shared_->heap), "", "", 1,
                                    json::object()};
    return finish(std::move(fields));
  }
  JsSandbox& sandbox = *made;
  sandbox_ = &sandbox;
  JsSandbox::RunOutcome outcome;
  std::optional<std::string> unreadable;
  try {
    outcome = sandbox.evaluate_run(
        bundle.source().source_id(), bundle.source().text(), state_.input,
        [this](const std::string& command, const json& args) { return serve(command, args); });
  } catch (const json::exception& error) {
    // Thrown only once main has returned: its output's text does not read back.
    unreadable = unreadable_output(error);
  }
  usage_.program_operations = sandbox.operations_used();
  sandbox_ = nullptr;
  if (stop_) std::rethrow_exception(stop_);

  // What a run command ended the run with comes first: the program may have caught it and
  // gone on to return, but what it returned is not the run's result.
  if (!failure_ && !outcome.suspended && !unreadable && outcome.ok) {
    unreadable = unkeepable(outcome.output, kOutputDepth);
  }
  if (failure_) {
    fields.status = failure_->status;
    fields.failure = failure_->failure;
  } else if (outcome.suspended) {
    json output{{"pending_id", state_.pending_id}, {"payload", pending_payload_}};
    if (auto why = unkeepable(output, kOutputDepth)) {
      // Nothing is stored: a suspension whose result cannot be formed could never be answered.
      fields.status = ProgramTerminalStatus::Failed;
      fields.failure = ProgramFailure{"program_error",
                                      "run.interrupt's payload and id cannot be kept: " + *why,
                                      last_op_, "", 1, json::object()};
    } else {
      fields.status = ProgramTerminalStatus::Interrupted;
      fields.output = std::move(output);
      shared_->config.transitions->put(state_);
      if (shared_->config.on_suspend) shared_->config.on_suspend(state_);
    }
  } else if (unreadable) {
    fields.status = ProgramTerminalStatus::Failed;
    fields.failure = ProgramFailure{"program_error", "main's output cannot be kept: " + *unreadable,
                                    last_op_, "", 1, json::object()};
    shared_->config.transitions->erase(state_.owner_scope, state_.run_id);
  } else if (outcome.ok) {
    fields.status = ProgramTerminalStatus::Completed;
    fields.output = std::move(outcome.output);
    shared_->config.transitions->erase(state_.owner_scope, state_.run_id);
  } else {
    const SandboxLimit limit = outcome.failure.limit;
    json witness{{"position", outcome.failure.position}};
    switch (limit) {
      case SandboxLimit::None:
        fields.status = ProgramTerminalStatus::Failed;
        fields.failure = ProgramFailure{"program_error", outcome.failure.message, last_op_, "", 1,
                                        std::move(witness)};
        break;
      case SandboxLimit::Cancelled:
        fields.status = ProgramTerminalStatus::Cancelled;
        fields.failure = ProgramFailure{"cancelled", "the run was cancelled", last_op_, "", 1,
                                        std::move(witness)};
        break;
      case SandboxLimit::WallTime:
        fields.status = ProgramTerminalStatus::TimedOut;
        fields.failure = ProgramFailure{
            "wall_time_limit",
            "the run hit its wall time limit of " + std::to_string(state_.budget.wall_time_ms) +
                " ms",
            last_op_, "", 1, std::move(witness)};
        break;
      default:
        fields.status = ProgramTerminalStatus::BudgetExhausted;
        fields.failure = ProgramFailure{
            std::string(limit_name(limit)) + "_limit",
            sandbox.host_heap_full()
                ? host_heap_message(shared_->heap)
                : "the program hit its " + std::string(limit_name(limit)) + " limit",
            last_op_, "", 1, std::move(witness)};
        break;
    }
  }
  return finish(std::move(fields));
}

ProgramResult Execution::finish(ProgramResultFields fields) {
  if (fields.failure) {
    // A failure's texts may quote the program's own strings, lone surrogates and all.
    ProgramFailure& failure = *fields.failure;
    failure.message = as_utf8(failure.message);
    failure.operation_id = as_utf8(failure.operation_id);
    failure.core_node = as_utf8(failure.core_node);
    make_utf8(failure.witness);
  }
  fields.execution_trace = trace_;
  usage_.wall_time_ms = wall_time_used();
  fields.remaining_budget = remaining_after(state_.budget, usage_, spent_);
  fields.usage = usage_;
  ProgramResult result(std::move(fields));
  if (shared_->config.on_result) shared_->config.on_result(result);
  return result;
}

// One run command: replayed from the journal when the run did it before.
json Execution::serve(const std::string& command, const json& args) {
  std::string op = "op-" + std::to_string(++next_op_);
  last_op_ = op;
  trace_.push_back(op + " " + command);
  if (shared_->config.on_operation) shared_->config.on_operation(state_.run_id, op);
  // A run command is an operation of the program's, replayed or not.
  if (!sandbox_->charge(1)) {
    fail("operation_limit", op,
         "the program hit its operation limit of " +
             std::to_string(state_.budget.max_program_operations),
         ProgramTerminalStatus::BudgetExhausted);
  }
  if (next_op_ <= state_.journal.size()) {
    const json& entry = state_.journal[next_op_ - 1];
    if (!entry.is_object() || !entry.contains("result") || !entry.value("command", json()).is_string()) {
      fail("checkpoint_incompatible", op,
           "the suspended run's journal entry for " + op + " is not one this runtime wrote",
           ProgramTerminalStatus::CheckpointIncompatible);
    }
    const std::string recorded = entry.at("command").get<std::string>();
    if (recorded != command) {
      fail("nondeterministic_program", op,
           "on replay the program made '" + command + "' as " + op + ", where it first made '" +
               recorded + "'; programs must make the same commands in the same order on the "
               "same input",
           ProgramTerminalStatus::CheckpointIncompatible);
    }
    return entry.at("result");
  }
  json result;
  try {
    if (command == "graph") {
      result = run_graph(args.at("graph"), args.value("channels", json::object()), op);
    } else if (command == "parallel") {
      result = run_parallel(args.at("runs"), op);
    } else if (command == "interrupt") {
      result = interrupt(args.value("payload", json()), args.at("id").get<std::string>());
    } else if (command == "child") {
      result = run_child(args, op);
    } else {
      throw std::invalid_argument("unknown run command '" + command + "'");
    }
    keep_in_journal(op, command, result);
  } catch (const ProgramCompileError& error) {
    fail("dynamic_compile_failed", op, error.what());
  } catch (const RunStopRequested&) {
    stop_ = std::current_exception();
    throw ScriptSuspension{};
  } catch (const std::bad_alloc&) {
    // The host's memory, not the program's: no program may catch its way past it.
    fail("heap_limit", op, "the host ran out of memory serving " + op + " (run." + command + ")",
         ProgramTerminalStatus::BudgetExhausted);
  }
  return result;
}

// The journal keeps every result for replay as long as the run lives, suspended included, so it
// is held to a heap of its own: a program that drops what its commands return would otherwise
// grow it without bound.
void Execution::keep_in_journal(const std::string& op, const std::string& command,
                                const json& result) {
  const std::size_t bytes = held_bytes(result);
  if (bytes > kRunHeapBytes - std::min(journal_bytes_, kRunHeapBytes)) {
    fail("heap_limit", op,
         "the run's journal, which keeps every run command's result for replay, would hold more "
         "than its " + std::to_string(kRunHeapBytes >> 20) + " MiB with the result of " + op +
             " (run." + command + "); have graphs return less (the channels a later command "
             "needs) and keep large data outside the run",
         ProgramTerminalStatus::BudgetExhausted);
  }
  if (!journal_share_.cover(journal_bytes_ + bytes)) {
    fail("heap_limit", op, host_heap_message(shared_->heap), ProgramTerminalStatus::BudgetExhausted);
  }
  journal_bytes_ += bytes;
  json entry = json::object();
  entry["op"] = op;
  entry["command"] = command;
  entry["result"] = result;
  state_.journal.push_back(std::move(entry));
}

void Execution::fail(std::string code, const std::string& op, std::string message,
                     ProgramTerminalStatus status, std::string node, std::uint32_t attempts,
                     json witness) {
  failure_ = RunFailure{ProgramFailure{std::move(code), std::move(message), op, std::move(node),
                                       attempts, std::move(witness)},
                        status};
  throw ScriptSuspension{};
}

// The sealed definition a run command names: one of the bundle's, or one built while running.
const SealedCoreDefinition& Execution::definition_of(const json& graph, const std::string& op) {
  if (graph.contains("record")) {
    if (spent_.dynamic_compiles + 1 > state_.budget.max_dynamic_compiles) {
      fail("dynamic_compile_limit", op,
           "the run exceeded its budget of " +
               std::to_string(state_.budget.max_dynamic_compiles) + " dynamic compiles",
           ProgramTerminalStatus::BudgetExhausted);
    }
    ++spent_.dynamic_compiles;
    // Sealing and compiling a graph the program built cost in proportion to its size, which the
    // program sets: the run's wall time and cancel are looked at before and after each.
    check_stop(op, {}, false);
    dynamic_.push_back(seal_dynamic_graph(shared_->config.catalog->config().registry,
                                          version_.bundle().source().source_id(),
                                          graph.at("record")));
    check_stop(op, {}, false);
    return dynamic_.back();
  }
  const std::string name = graph.at("name").get<std::string>();
  for (const auto& sealed : version_.bundle().sealed_core_definitions()) {
    if (sealed.name == name) return sealed;
  }
  throw std::invalid_argument("the program has no sealed graph named '" + name + "'");
}

std::shared_ptr<graph::GraphEngine> Execution::engine_for(const SealedCoreDefinition& sealed,
                                                          const std::string& op) {
  const RegistrySnapshot& registry = shared_->config.catalog->config().registry;
  auto known = known_.find(sealed.definition_hash);
  if (known == known_.end()) {
    Known fresh;
    try {
      fresh.pinned = pinned_executables(sealed.definition);
    } catch (const std::invalid_argument& error) {
      fail("invalid_sealed_graph", op, "graph '" + sealed.name + "': " + error.what());
    }
    fresh.effectful = !effectful_nodes(registry, sealed.definition).empty();
    known = known_.emplace(sealed.definition_hash, std::move(fresh)).first;
  }
  // Checked on every use: a name registered again while the run goes on counts too.
  if (auto changed = changed_executable(registry, known->second.pinned)) {
    std::string node;
    const json nodes = sealed.definition.value("nodes", json::object());
    if (changed->kind == ExecutableKind::Node) {
      for (const auto& [name, spec] : nodes.items()) {
        if (spec.is_object() && spec.value("type", "") == changed->name) {
          node = name;
          break;
        }
      }
    }
    fail("executable_changed", op, "graph '" + sealed.name + "': " + changed_message(*changed),
         ProgramTerminalStatus::Failed, node, 0, json{{"executable", changed->name}});
  }
  if (!known->second.engine) {
    auto make = [&] {
      return std::shared_ptr<graph::GraphEngine>(
          graph::GraphEngine::compile(sealed.definition, graph::NodeContext{}));
    };
    // Only the bundle's graphs are shared between runs: those sealed while running are the
    // run's own, and a shared cache would keep each of them for as long as the host lives.
    const auto& bundled = version_.bundle().sealed_core_definitions();
    const bool shared = std::any_of(bundled.begin(), bundled.end(), [&](const auto& definition) {
      return definition.definition_hash == sealed.definition_hash;
    });
    auto& cache = shared_->config.catalog->config().engine_cache;
    known->second.engine = cache && shared ? cache->get(sealed.definition_hash, make) : make();
    check_stop(op, {}, false);
  }
  return known->second.engine;
}

bool Execution::effectful(const SealedCoreDefinition& sealed) const {
  auto known = known_.find(sealed.definition_hash);
  return known != known_.end() && known->second.effectful;
}

std::uint64_t Execution::left_or_fail(std::uint64_t limit, std::uint64_t used, const char* code,
                                      const std::string& op, const char* unit) {
  const std::uint64_t left = saturating_sub(limit, used);
  if (left == 0) {
    fail(code, op, "the run used up its budget of " + std::to_string(limit) + " " + unit,
         ProgramTerminalStatus::BudgetExhausted);
  }
  return left;
}

std::uint64_t Execution::tokens_left(const std::string& op) {
  return left_or_fail(state_.budget.model_tokens, usage_.model_tokens, "model_token_limit", op,
                      "model tokens");
}

std::uint64_t Execution::core_steps_left(const std::string& op) {
  return left_or_fail(state_.budget.max_core_steps, usage_.core_steps, "core_step_limit", op,
                      "engine steps");
}

graph::RunResult Execution::run_on_engine(graph::GraphEngine& engine, const std::string& thread_id,
                                          json channels, std::uint64_t steps_left,
                                          std::uint64_t tokens_left, GraphRun& run) {
  graph::RunConfig config;
  config.thread_id = thread_id;
  config.input = json();
  config.max_steps = static_cast<std::int32_t>(std::min<std::uint64_t>(steps_left, 1u << 30));
  config.stream_mode = graph::StreamMode::EVENTS;
  config.cancel_token = control_->token()->make_child();
  config.usage = run.tokens;
  config.model_token_budget = tokens_left;
  graph::RunMetadata metadata;
  metadata.deadline = deadline_;
  metadata.run_id = state_.run_id;
  metadata.owner_scope = state_.owner_scope;
  json input = channels.is_object() ? std::move(channels) : json::object();
  return run_to_completion(
      engine.run_with_input(std::move(config), input, std::move(metadata),
                            run.watch ? run.sink() : graph::EventSink()));
}

// An unwatched graph run that failed leaves its steps uncounted; the run ends with it.
void Execution::account(const GraphRun& run, const graph::RunResult* result) {
  std::lock_guard lock(run.mutex);
  if (run.watch) {
    usage_.core_steps += run.dispatched;
  } else if (result) {
    usage_.core_steps += result->execution_trace.size();
  }
  usage_.model_tokens += static_cast<std::uint64_t>(std::max<std::int64_t>(0, run.tokens->total_tokens.load()));
}

// Ends the run when it was asked to stop or ran out of wall time or model tokens; a node cut
// short by that with effects of its own makes the outcome ambiguous.
void Execution::check_stop(const std::string& op, const std::vector<const GraphRun*>& runs,
                           bool failed) {
  ProgramTerminalStatus status;
  std::string code, why;
  if (control_->cancelled()) {
    status = ProgramTerminalStatus::Cancelled;
    code = "cancelled";
    why = "the run was cancelled";
  } else if (std::chrono::steady_clock::now() >= deadline_) {
    status = ProgramTerminalStatus::TimedOut;
    code = "wall_time_limit";
    why = "the run hit its wall time limit of " + std::to_string(state_.budget.wall_time_ms) + " ms";
  } else if (usage_.model_tokens > state_.budget.model_tokens ||
             (failed && usage_.model_tokens == state_.budget.model_tokens)) {
    status = ProgramTerminalStatus::BudgetExhausted;
    code = "model_token_limit";
    why = "the run used up its budget of " + std::to_string(state_.budget.model_tokens) +
          " model tokens";
  } else {
    return;
  }
  for (const GraphRun* run : runs) {
    std::vector<std::string> effectful =
        effectful_nodes(shared_->config.catalog->config().registry, run->sealed->definition);
    std::lock_guard lock(run->mutex);
    for (const auto& node : effectful) {
      if (run->in_flight.count(node) == 0) continue;
      fail("ambiguous_effect", op,
           why + " while node '" + node + "' of graph '" + run->sealed->name +
               "', which has effects, was running; whether its effect took place is unknown, "
               "so find out before running the program again",
           ProgramTerminalStatus::AmbiguousEffect, node, 1,
           json{{"graph", run->sealed->name}, {"stopped_by", code}});
    }
  }
  fail(code, op, why, status);
}

void Execution::graph_failed(const std::string& op, const std::vector<const GraphRun*>& runs,
                             const std::exception_ptr& error) {
  check_stop(op, runs, true);
  try {
    std::rethrow_exception(error);
  } catch (const graph::NodeExecutionError& failed) {
    std::string cause = failed.what();
    holds<std::exception>(failed.inner(), [&](const std::exception& inner) { cause = inner.what(); });
    std::string graph_name;
    for (const GraphRun* run : runs) {
      if (run->sealed->definition.value("nodes", json::object()).contains(failed.node_name())) {
        graph_name = run->sealed->name;
        break;
      }
    }
    fail("node_failed", op,
         "node '" + failed.node_name() + "' of graph '" + graph_name + "' failed after " +
             std::to_string(std::max(1, failed.attempts())) + " attempt(s): " + cause,
         ProgramTerminalStatus::Failed, failed.node_name(),
         static_cast<std::uint32_t>(std::max(1, failed.attempts())),
         json{{"graph", graph_name}, {"error", cause}});
  } catch (const graph::CancelledException& cancelled) {
    // A stop that check_stop did not see: the engine's own, for a sibling's failure.
    fail("graph_cancelled", op, cancelled.what());
  }
  // Anything else (a definition the engine refuses) reaches the program as a catchable error.
}

json Execution::graph_output(graph::RunResult& result, const GraphRun& run, const std::string& op) {
  if (result.interrupted) {
    fail("graph_interrupted", op,
         "graph '" + run.sealed->name + "' paused at node '" + result.interrupt_node +
             "'; a program asks for input with run.interrupt(payload, {id})",
         ProgramTerminalStatus::Failed, result.interrupt_node);
  }
  if (result.max_steps_exhausted()) {
    fail("core_step_limit", op,
         "graph '" + run.sealed->name + "' used up the run's budget of " +
             std::to_string(state_.budget.max_core_steps) + " engine steps",
         ProgramTerminalStatus::BudgetExhausted);
  }
  json output = std::move(result.output);
  if (output.is_object()) output.erase("_vantorel");
  return output;
}

json Execution::run_graph(const json& graph, json channels, const std::string& op) {
  const SealedCoreDefinition& sealed = definition_of(graph, op);
  std::uint64_t steps_left = core_steps_left(op);
  std::uint64_t token_budget = tokens_left(op);
  std::shared_ptr<graph::GraphEngine> engine = engine_for(sealed, op);
  GraphRun run(sealed, effectful(sealed));
  graph::RunResult result;
  std::exception_ptr error;
  try {
    result = run_on_engine(*engine, state_.run_id + "/" + op + "/" + std::to_string(state_.attempt),
                           std::move(channels), steps_left, token_budget, run);
  } catch (...) {
    error = std::current_exception();
  }
  account(run, error ? nullptr : &result);
  if (error) settle(op, {&run}, error);
  check_stop(op, {&run}, false);
  if (usage_.core_steps > state_.budget.max_core_steps) core_steps_left(op);
  return graph_output(result, run, op);
}

// Ends the run for a failed graph run, or hands the program a catchable error.
void Execution::settle(const std::string& op, const std::vector<const GraphRun*>& runs,
                       const std::exception_ptr& error) {
  if (std::exception_ptr stop = stop_request(error)) std::rethrow_exception(stop);
  if (holds<graph::NodeExecutionError>(error) || holds<graph::CancelledException>(error)) {
    graph_failed(op, runs, error);
  }
  check_stop(op, runs, true);
  std::rethrow_exception(error);
}

json Execution::run_parallel(const json& runs, const std::string& op) {
  std::size_t limit = state_.budget.max_concurrency;
  if (shared_->config.scheduler_threads != 0) {
    limit = std::min<std::size_t>(limit, shared_->config.scheduler_threads);
  }
  limit = std::max<std::size_t>(limit, 1);
  std::vector<const SealedCoreDefinition*> sealed;
  for (const auto& item : runs) sealed.push_back(&definition_of(item.at("graph"), op));
  std::uint64_t steps_left = core_steps_left(op);
  // Compiled here, on the run's own thread, so that a changed executable ends the run before
  // any branch starts.
  std::vector<std::shared_ptr<graph::GraphEngine>> engines;
  for (const auto* definition : sealed) engines.push_back(engine_for(*definition, op));
  std::vector<std::unique_ptr<GraphRun>> graph_runs;
  std::vector<const GraphRun*> views;
  for (const auto* definition : sealed) {
    graph_runs.push_back(std::make_unique<GraphRun>(*definition, effectful(*definition)));
    views.push_back(graph_runs.back().get());
  }
  std::uint64_t token_budget = tokens_left(op);
  json results = json::array();
  for (std::size_t first = 0; first < runs.size(); first += limit) {
    std::size_t last = std::min(runs.size(), first + limit);
    usage_.peak_concurrency =
        std::max(usage_.peak_concurrency, static_cast<std::uint32_t>(last - first));
    std::vector<std::future<graph::RunResult>> running;
    for (std::size_t i = first; i < last; ++i) {
      std::string thread_id = state_.run_id + "/" + op + "." + std::to_string(i + 1) + "/" +
                              std::to_string(state_.attempt);
      json channels = runs[i].value("channels", json::object());
      running.push_back(std::async(
          std::launch::async, [this, thread_id, steps_left, token_budget, engine = engines[i],
                               run = graph_runs[i].get(), channels]() mutable {
            return run_on_engine(*engine, thread_id, std::move(channels), steps_left,
                                 token_budget, *run);
          }));
    }
    std::exception_ptr error;
    std::vector<std::optional<graph::RunResult>> finished;
    for (auto& future : running) {
      try {
        finished.push_back(future.get());
      } catch (...) {
        if (!error) error = std::current_exception();
        finished.emplace_back();
      }
    }
    for (std::size_t i = first; i < last; ++i) {
      const auto& result = finished[i - first];
      account(*graph_runs[i], result ? &*result : nullptr);
    }
    if (error) settle(op, views, error);
    check_stop(op, views, false);
    if (usage_.core_steps > state_.budget.max_core_steps) core_steps_left(op);
    for (std::size_t i = first; i < last; ++i) {
      results.push_back(graph_output(*finished[i - first], *graph_runs[i], op));
    }
  }
  return results;
}

json Execution::interrupt(const json& payload, const std::string& id) {
  if (auto it = state_.resumes.find(id); it != state_.resumes.end()) return *it;
  state_.pending_id = id;
  pending_payload_ = payload;
  throw ScriptSuspension{};
}

json Execution::run_child(const json& args, const std::string& op) {
  if (scope_.depth + 1 > state_.budget.max_child_depth) {
    fail("child_depth_limit", op,
         "child programs nest deeper than the budget's " +
             std::to_string(state_.budget.max_child_depth) + " levels",
         ProgramTerminalStatus::BudgetExhausted);
  }
  if (scope_.started->load() + 1 > state_.budget.max_total_children) {
    fail("child_count_limit", op,
         "the run would start more than the budget's " +
             std::to_string(state_.budget.max_total_children) + " child programs",
         ProgramTerminalStatus::BudgetExhausted);
  }
  auto child_version = shared_->config.catalog->find(state_.owner_scope,
                                                     args.at("version").get<std::string>());
  if (!child_version) {
    throw std::invalid_argument("no admitted program version '" +
                                args.at("version").get<std::string>() +
                                "' in this owner scope");
  }
  ++*scope_.started;
  ++spent_.children;
  spent_.child_depth = std::max<std::uint32_t>(spent_.child_depth, 1);

  // The child runs within what is left of this run's budget, tightened by what it asks for.
  ProgramUsage so_far = usage_;
  so_far.program_operations = sandbox_->operations_used();
  so_far.wall_time_ms = wall_time_used();
  RunBudget left = remaining_after(state_.budget, so_far, spent_);
  // Depth and the number of children count over the whole tree of runs, from its root.
  left.max_child_depth = state_.budget.max_child_depth;
  left.max_total_children = state_.budget.max_total_children;
  left.max_concurrency = state_.budget.max_concurrency;
  RunBudget asked;
  if (args.contains("budget") && args["budget"].is_object()) {
    const json& b = args["budget"];
    auto field = [&](const char* key) { return b.contains(key) ? b[key].get<std::uint64_t>() : 0; };
    asked.wall_time_ms = field("wall_time_ms");
    asked.model_tokens = field("model_tokens");
    asked.max_program_operations = field("max_program_operations");
    asked.max_core_steps = field("max_core_steps");
    asked.max_dynamic_compiles = field("max_dynamic_compiles");
  }
  ProgramTransition child;
  child.run_id = state_.run_id + "/" + op;
  child.owner_scope = state_.owner_scope;
  child.program_version_id = child_version->id();
  child.input = args.value("input", json());
  child.budget = tighten(asked, left);
  // A limit of 0 would set none, so a child is not started once one is used up; the run ends
  // as though it had used it up itself.
  struct Field {
    std::uint64_t left;
    const char* code;
    const char* what;
    ProgramTerminalStatus status;
  };
  for (const Field& field : {
           Field{child.budget.wall_time_ms, "wall_time_limit", "wall time",
                 ProgramTerminalStatus::TimedOut},
           Field{child.budget.max_program_operations, "operation_limit", "operations",
                 ProgramTerminalStatus::BudgetExhausted},
           Field{child.budget.max_core_steps, "core_step_limit", "engine steps",
                 ProgramTerminalStatus::BudgetExhausted},
           Field{child.budget.max_dynamic_compiles, "dynamic_compile_limit", "dynamic compiles",
                 ProgramTerminalStatus::BudgetExhausted},
           Field{child.budget.model_tokens, "model_token_limit", "model tokens",
                 ProgramTerminalStatus::BudgetExhausted}}) {
    if (field.left == 0) {
      fail(field.code, op,
           std::string("the run has no ") + field.what + " left for a child program",
           field.status);
    }
  }
  ChildScope scope{scope_.depth + 1, scope_.started};
  const std::string child_run_id = child.run_id;
  Execution execution(shared_, *child_version, std::move(child), control_, scope);
  std::optional<ProgramResult> result;
  std::exception_ptr error;
  try {
    result = execution.execute();
  } catch (...) {
    error = std::current_exception();
  }
  // A child cannot be resumed on its own: its pause ends it.
  if (!result || result->status() == ProgramTerminalStatus::Interrupted) {
    shared_->config.transitions->erase(state_.owner_scope, child_run_id);
  }
  // What the child used counts however it ended, read from the child itself, not its result.
  charge_child(execution);
  if (error) {
    if (std::exception_ptr stop = stop_request(error)) std::rethrow_exception(stop);
    std::string why = "unknown error";
    holds<std::exception>(error, [&](const std::exception& e) { why = e.what(); });
    fail("child_failed", op,
         "child program " + child_version->id() + " failed: " + why,
         ProgramTerminalStatus::Failed, "", 0,
         json{{"child_run_id", child_run_id}, {"child_failure", "program_error"}});
  }
  if (result->status() != ProgramTerminalStatus::Completed) {
    ProgramTerminalStatus status = result->status();
    // A child that stopped for its own reasons is a failure of this run; one that was stopped
    // by this run's cancellation, time or budget ends this run the same way.
    if (status == ProgramTerminalStatus::Interrupted) status = ProgramTerminalStatus::Failed;
    const auto& failure = result->failure();
    fail("child_failed", op,
         "child program " + child_version->id() + " ended " +
             std::string(to_string(result->status())) +
             (failure ? ": " + failure->message : std::string()),
         status, failure ? failure->core_node : "", failure ? failure->attempts : 0,
         json{{"child_run_id", result->run_id()},
              {"child_failure", failure ? failure->code : ""}});
  }
  return result->output();
}

void Execution::charge_child(const Execution& child) {
  const ProgramUsage& used = child.usage_;
  usage_.core_steps += used.core_steps;
  usage_.model_tokens += used.model_tokens;
  usage_.monetary_microunits += used.monetary_microunits;
  usage_.peak_concurrency = std::max(usage_.peak_concurrency, used.peak_concurrency);
  sandbox_->charge(used.program_operations);
  spent_.dynamic_compiles += child.spent_.dynamic_compiles;
  spent_.child_depth = std::max<std::uint32_t>(spent_.child_depth, child.spent_.child_depth + 1);
  spent_.children += child.spent_.children;
}

}  // namespace vantorel::program::detail
