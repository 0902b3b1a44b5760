#include "vantorel/program/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "canonical_record.hpp"
#include "js_sandbox.hpp"
#include "sealed_graph.hpp"
#include "vantorel/graph/engine.hpp"

namespace vantorel::program {

namespace {

constexpr std::uint32_t kDefaultMaxChildDepth = 8;
constexpr std::uint64_t kDefaultMaxDynamicCompiles = 64;

std::uint64_t tighter(std::uint64_t a, std::uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

RunBudget clamp(const RunBudget& asked, const BudgetLimits& ceiling) {
  RunBudget b = asked;
  b.wall_time_ms = tighter(b.wall_time_ms, ceiling.wall_time_ms);
  b.model_tokens = tighter(b.model_tokens, ceiling.model_tokens);
  b.monetary_microunits = tighter(b.monetary_microunits, ceiling.monetary_microunits);
  b.max_concurrency = static_cast<std::uint32_t>(tighter(b.max_concurrency, ceiling.max_concurrency));
  b.max_program_operations = tighter(b.max_program_operations, ceiling.max_program_operations);
  b.max_core_steps = tighter(b.max_core_steps, ceiling.max_core_steps);
  b.max_dynamic_compiles = tighter(b.max_dynamic_compiles, ceiling.max_dynamic_compiles);
  b.max_child_depth = static_cast<std::uint32_t>(tighter(b.max_child_depth, ceiling.max_child_depth));
  b.max_total_children = tighter(b.max_total_children, ceiling.max_total_children);
  return b;
}

std::string new_run_id() {
  std::random_device device;
  std::string id = "run-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) id += kHex[device() % 16];
  return id;
}

// Thrown out of a command to end the run with a failure the program cannot catch away.
struct RunFailure {
  ProgramFailure failure;
  ProgramTerminalStatus status = ProgramTerminalStatus::Failed;
};

}  // namespace

struct ProgramRuntime::Shared {
  RuntimeConfig config;
  std::mutex mutex;
  // The cancel flags of started runs, so that a runtime going away stops what it started.
  std::vector<std::weak_ptr<std::atomic<bool>>> started;  // guarded by mutex
};

void InMemoryProgramTransitionStore::put(const ProgramTransition& transition) {
  std::lock_guard lock(mutex_);
  runs_.insert_or_assign({transition.owner_scope, transition.run_id}, transition);
}

std::optional<ProgramTransition> InMemoryProgramTransitionStore::get(
    const std::string& owner_scope, const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find({owner_scope, run_id});
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

void InMemoryProgramTransitionStore::erase(const std::string& owner_scope,
                                           const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase({owner_scope, run_id});
}

namespace {

// One attempt of one run: evaluates the program and serves its commands, replaying the
// journal first.
class Execution {
 public:
  Execution(std::shared_ptr<ProgramRuntime::Shared> shared, ProgramVersion version,
            ProgramTransition transition, std::shared_ptr<std::atomic<bool>> cancelled,
            std::uint32_t depth, std::shared_ptr<std::atomic<std::uint64_t>> children)
      : shared_(std::move(shared)),
        version_(std::move(version)),
        state_(std::move(transition)),
        cancelled_(std::move(cancelled)),
        depth_(depth),
        children_(std::move(children)) {}

  ProgramResult execute() {
    auto started = std::chrono::steady_clock::now();
    const ProgramBundle& bundle = version_.bundle();
    detail::SandboxLimits limits;
    limits.operations = state_.budget.max_program_operations;
    limits.wall_time_ms = state_.budget.wall_time_ms;
    limits.cancelled = cancelled_.get();
    detail::JsSandbox sandbox(limits);
    if (shared_->config.on_start) shared_->config.on_start(state_.run_id);
    auto outcome = sandbox.evaluate_run(
        bundle.source().source_id(), bundle.source().text(), state_.input,
        [this](const std::string& command, const json& args) { return serve(command, args); });

    ProgramResultFields fields;
    fields.run_id = state_.run_id;
    fields.program_version_id = version_.id();
    fields.execution_trace = trace_;
    usage_.program_operations = sandbox.operations_used();
    usage_.wall_time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              started)
            .count());
    fields.usage = usage_;
    fields.remaining_budget = remaining();
    if (outcome.ok) {
      fields.status = ProgramTerminalStatus::Completed;
      fields.output = std::move(outcome.output);
      shared_->config.transitions->erase(state_.owner_scope, state_.run_id);
    } else if (failure_) {
      fields.status = failure_->status;
      fields.failure = failure_->failure;
    } else if (outcome.suspended) {
      fields.status = ProgramTerminalStatus::Interrupted;
      fields.output = json{{"pending_id", state_.pending_id}, {"payload", pending_payload_}};
      shared_->config.transitions->put(state_);
      if (shared_->config.on_suspend) shared_->config.on_suspend(state_);
    } else {
      fields.status = status_of(outcome.failure.limit);
      fields.failure = ProgramFailure{
          outcome.failure.limit == detail::SandboxLimit::None
              ? "program_error"
              : std::string(detail::limit_name(outcome.failure.limit)) + "_limit",
          outcome.failure.limit == detail::SandboxLimit::None
              ? outcome.failure.message
              : "the program hit its " + std::string(detail::limit_name(outcome.failure.limit)) +
                    " limit",
          last_op_, "", 1,
          json{{"position", outcome.failure.position}}};
    }
    ProgramResult result(std::move(fields));
    if (shared_->config.on_result) shared_->config.on_result(result);
    return result;
  }

 private:
  static ProgramTerminalStatus status_of(detail::SandboxLimit limit) {
    switch (limit) {
      case detail::SandboxLimit::Cancelled: return ProgramTerminalStatus::Cancelled;
      case detail::SandboxLimit::WallTime: return ProgramTerminalStatus::TimedOut;
      case detail::SandboxLimit::None: return ProgramTerminalStatus::Failed;
      default: return ProgramTerminalStatus::BudgetExhausted;
    }
  }

  RunBudget remaining() const {
    RunBudget left = state_.budget;
    auto spend = [](std::uint64_t& field, std::uint64_t used) {
      if (field != 0) field = used >= field ? 0 : field - used;
    };
    spend(left.max_program_operations, usage_.program_operations);
    spend(left.max_core_steps, usage_.core_steps);
    spend(left.model_tokens, usage_.model_tokens);
    spend(left.max_dynamic_compiles, dynamic_compiles_);
    return left;
  }

  // One run command: replayed from the journal when the run did it before.
  json serve(const std::string& command, const json& args) {
    std::string op = "op-" + std::to_string(++next_op_);
    last_op_ = op;
    trace_.push_back(op + " " + command);
    if (shared_->config.on_operation) shared_->config.on_operation(state_.run_id, op);
    if (next_op_ <= state_.journal.size()) {
      const json& entry = state_.journal[next_op_ - 1];
      if (entry.value("command", "") != command) {
        fail("nondeterministic_program", op,
             "on replay the program made '" + command + "' as " + op + ", where it first made '" +
                 entry.value("command", "") + "'; programs must make the same commands in the "
                 "same order on the same input");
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
    } catch (const ProgramCompileError& error) {
      std::string text = error.what();
      fail("dynamic_compile_failed", op, text);
    }
    state_.journal.push_back(json{{"op", op}, {"command", command}, {"result", result}});
    return result;
  }

  [[noreturn]] void fail(std::string code, const std::string& op, std::string message,
                         ProgramTerminalStatus status = ProgramTerminalStatus::Failed,
                         std::string node = "", std::uint32_t attempts = 1) {
    failure_ = RunFailure{ProgramFailure{std::move(code), std::move(message), op,
                                         std::move(node), attempts, json()},
                          status};
    throw detail::ScriptSuspension{};
  }

  // The sealed definition a run command names: one of the bundle's, or one built while running.
  SealedCoreDefinition definition_of(const json& graph, const std::string& op) {
    if (graph.contains("record")) {
      if (dynamic_compiles_ + 1 > tighter(state_.budget.max_dynamic_compiles, kDefaultMaxDynamicCompiles)) {
        fail("dynamic_compile_budget", op, "the run exceeded its budget of dynamic compiles",
             ProgramTerminalStatus::BudgetExhausted);
      }
      ++dynamic_compiles_;
      return detail::seal_dynamic_graph(shared_->config.catalog->config().registry,
                                        version_.bundle().source().source_id(), graph.at("record"));
    }
    const std::string name = graph.at("name").get<std::string>();
    for (const auto& sealed : version_.bundle().sealed_core_definitions()) {
      if (sealed.name == name) return sealed;
    }
    throw std::invalid_argument("the program has no sealed graph named '" + name + "'");
  }

  std::shared_ptr<graph::GraphEngine> engine_for(const SealedCoreDefinition& sealed) {
    auto make = [&] {
      return std::shared_ptr<graph::GraphEngine>(graph::GraphEngine::compile(
          sealed.definition, graph::NodeContext{}, shared_->config.checkpoints));
    };
    auto& cache = shared_->config.catalog->config().engine_cache;
    return cache ? cache->get(sealed.definition_hash, make) : make();
  }

  json run_graph(const json& graph, const json& channels, const std::string& op) {
    SealedCoreDefinition sealed = definition_of(graph, op);
    auto engine = engine_for(sealed);
    graph::RunConfig config;
    config.thread_id = state_.run_id + "/" + op + "/" + std::to_string(state_.attempt);
    config.input = channels.is_object() ? channels : json::object();
    if (state_.budget.max_core_steps != 0) {
      std::uint64_t left = state_.budget.max_core_steps > usage_.core_steps
                               ? state_.budget.max_core_steps - usage_.core_steps
                               : 0;
      if (left == 0) {
        fail("core_step_budget", op, "the run used up its budget of engine steps",
             ProgramTerminalStatus::BudgetExhausted);
      }
      config.max_steps = static_cast<std::int32_t>(std::min<std::uint64_t>(left, 1u << 30));
    }
    graph::RunResult result;
    try {
      result = engine->run(config);
    } catch (const graph::NodeExecutionError& error) {
      fail("node_failed", op, error.what(), ProgramTerminalStatus::Failed, error.node_name(),
           static_cast<std::uint32_t>(std::max(1, error.attempts())));
    }
    usage_.core_steps += result.execution_trace.size();
    usage_.model_tokens += static_cast<std::uint64_t>(std::max(0, result.usage.total_tokens));
    if (result.interrupted) {
      fail("graph_interrupted", op,
           "graph '" + sealed.name + "' paused at node '" + result.interrupt_node +
               "'; a program asks for input with run.interrupt(payload, {id})",
           ProgramTerminalStatus::Failed, result.interrupt_node);
    }
    json output = std::move(result.output);
    if (output.is_object()) output.erase("_vantorel");
    return output;
  }

  json run_parallel(const json& runs, const std::string& op) {
    std::size_t limit = tighter(state_.budget.max_concurrency, shared_->config.scheduler_threads);
    if (limit == 0) limit = runs.size();
    std::vector<SealedCoreDefinition> sealed;
    for (const auto& item : runs) sealed.push_back(definition_of(item.at("graph"), op));
    json results = json::array();
    for (std::size_t first = 0; first < runs.size(); first += limit) {
      std::size_t last = std::min(runs.size(), first + limit);
      usage_.peak_concurrency =
          std::max(usage_.peak_concurrency, static_cast<std::uint32_t>(last - first));
      std::vector<std::future<graph::RunResult>> running;
      for (std::size_t i = first; i < last; ++i) {
        auto engine = engine_for(sealed[i]);
        graph::RunConfig config;
        config.thread_id = state_.run_id + "/" + op + "." + std::to_string(i + 1) + "/" +
                           std::to_string(state_.attempt);
        config.input = runs[i].value("channels", json::object());
        running.push_back(std::async(std::launch::async, [engine, config] {
          return engine->run(config);
        }));
      }
      for (std::size_t i = first; i < last; ++i) {
        graph::RunResult result;
        try {
          result = running[i - first].get();
        } catch (const graph::NodeExecutionError& error) {
          for (std::size_t j = i + 1; j < last; ++j) running[j - first].wait();
          fail("node_failed", op, error.what(), ProgramTerminalStatus::Failed, error.node_name(),
               static_cast<std::uint32_t>(std::max(1, error.attempts())));
        }
        usage_.core_steps += result.execution_trace.size();
        usage_.model_tokens += static_cast<std::uint64_t>(std::max(0, result.usage.total_tokens));
        if (result.output.is_object()) result.output.erase("_vantorel");
        results.push_back(std::move(result.output));
      }
    }
    return results;
  }

  json interrupt(const json& payload, const std::string& id) {
    if (auto it = state_.resumes.find(id); it != state_.resumes.end()) return *it;
    state_.pending_id = id;
    pending_payload_ = payload;
    throw detail::ScriptSuspension{};
  }

  json run_child(const json& args, const std::string& op) {
    std::uint32_t max_depth = state_.budget.max_child_depth != 0 ? state_.budget.max_child_depth
                                                                : kDefaultMaxChildDepth;
    if (depth_ + 1 > max_depth) {
      fail("child_depth_budget", op, "child programs nest deeper than the budget allows",
           ProgramTerminalStatus::BudgetExhausted);
    }
    std::uint64_t started = ++*children_;
    if (state_.budget.max_total_children != 0 && started > state_.budget.max_total_children) {
      fail("child_count_budget", op, "the run started more child programs than its budget allows",
           ProgramTerminalStatus::BudgetExhausted);
    }
    auto child_version = shared_->config.catalog->find(state_.owner_scope,
                                                       args.at("version").get<std::string>());
    if (!child_version) {
      throw std::invalid_argument("no admitted program version '" +
                                  args.at("version").get<std::string>() +
                                  "' in this owner scope");
    }
    ProgramTransition child;
    child.run_id = state_.run_id + "/" + op;
    child.owner_scope = state_.owner_scope;
    child.program_version_id = child_version->id();
    child.input = args.value("input", json());
    child.budget = state_.budget;
    if (args.contains("budget") && args["budget"].is_object()) {
      RunBudget asked = state_.budget;
      const json& b = args["budget"];
      if (b.contains("wall_time_ms")) asked.wall_time_ms = tighter(asked.wall_time_ms, b["wall_time_ms"].get<std::uint64_t>());
      if (b.contains("max_program_operations")) {
        asked.max_program_operations =
            tighter(asked.max_program_operations, b["max_program_operations"].get<std::uint64_t>());
      }
      child.budget = asked;
    }
    Execution execution(shared_, *child_version, std::move(child), cancelled_, depth_ + 1, children_);
    ProgramResult result = execution.execute();
    if (result.status() != ProgramTerminalStatus::Completed) {
      fail("child_failed", op,
           "child program " + child_version->id() + " ended " +
               std::string(to_string(result.status())) +
               (result.failure() ? ": " + result.failure()->message : std::string()),
           result.status() == ProgramTerminalStatus::Cancelled ? ProgramTerminalStatus::Cancelled
                                                              : ProgramTerminalStatus::Failed);
    }
    usage_.core_steps += result.usage().core_steps;
    usage_.model_tokens += result.usage().model_tokens;
    return result.output();
  }

  std::shared_ptr<ProgramRuntime::Shared> shared_;
  ProgramVersion version_;
  ProgramTransition state_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::uint32_t depth_;
  std::shared_ptr<std::atomic<std::uint64_t>> children_;
  std::size_t next_op_ = 0;
  std::string last_op_;
  std::vector<std::string> trace_;
  ProgramUsage usage_;
  std::uint64_t dynamic_compiles_ = 0;
  json pending_payload_;
  std::optional<RunFailure> failure_;
};

ProgramVersion admitted(const ProgramRuntime::Shared& shared, std::string_view owner_scope,
                        const ProgramVersion& version) {
  if (version.ownership_scope() != owner_scope) {
    throw std::invalid_argument("vantorel: program version " + version.id() +
                                " belongs to another owner scope");
  }
  auto found = shared.config.catalog->find(std::string(owner_scope), version.id());
  if (!found) {
    throw std::invalid_argument("vantorel: program version " + version.id() +
                                " is not admitted in this catalog; admit its bundle first");
  }
  return *found;
}

ProgramTransition first_attempt(const ProgramRuntime::Shared& shared, std::string_view owner,
                                const ProgramVersion& version, ProgramInvocation invocation) {
  ProgramTransition state;
  state.run_id = new_run_id();
  state.owner_scope = std::string(owner);
  state.program_version_id = version.id();
  state.input = std::move(invocation.input);
  state.budget = invocation.budget;
  if (auto policy = shared.config.catalog->policy(version.policy_id())) {
    state.budget = clamp(state.budget, policy->budget_ceiling());
  }
  return state;
}

ProgramHandle launch(std::shared_ptr<ProgramRuntime::Shared> shared, ProgramVersion version,
                     ProgramTransition state) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(shared->mutex);
    auto& started = shared->started;
    started.erase(std::remove_if(started.begin(), started.end(),
                                 [](const auto& flag) { return flag.expired(); }),
                  started.end());
    started.push_back(cancelled);
  }
  std::string run_id = state.run_id;
  std::uint64_t attempt = state.attempt;
  std::string version_id = version.id();
  std::packaged_task<ProgramResult()> task(
      [shared, version = std::move(version), state = std::move(state), cancelled]() mutable {
        Execution execution(shared, std::move(version), std::move(state), cancelled, 0,
                            std::make_shared<std::atomic<std::uint64_t>>(0));
        return execution.execute();
      });
  // The run keeps what it uses alive through `shared`; its handle only waits on the result.
  std::shared_future<ProgramResult> result = task.get_future().share();
  std::thread(std::move(task)).detach();
  return ProgramHandle::make(std::move(run_id), std::move(version_id), attempt,
                             std::move(cancelled), std::move(result));
}

}  // namespace

ProgramHandle ProgramHandle::make(std::string run_id, std::string version_id,
                                  std::uint64_t attempt,
                                  std::shared_ptr<std::atomic<bool>> cancelled,
                                  std::shared_future<ProgramResult> result) {
  ProgramHandle handle;
  handle.run_id_ = std::move(run_id);
  handle.program_version_id_ = std::move(version_id);
  handle.attempt_ = attempt;
  handle.cancelled_ = std::move(cancelled);
  handle.result_ = std::move(result);
  return handle;
}

bool ProgramHandle::cancel() {
  if (!cancelled_ || !result_.valid()) return false;
  if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
  cancelled_->store(true);
  return true;
}

ProgramResult ProgramHandle::wait() {
  if (!result_.valid()) throw std::logic_error("vantorel: this program handle has no run");
  return result_.get();
}

std::optional<ProgramResult> ProgramHandle::try_result() {
  if (!result_.valid() ||
      result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return std::nullopt;
  }
  return result_.get();
}

ProgramRuntime::ProgramRuntime(RuntimeConfig config) : shared_(std::make_shared<Shared>()) {
  if (!config.catalog || !config.transitions) {
    throw std::invalid_argument(
        "vantorel: a program runtime needs a catalog and a transition store");
  }
  shared_->config = std::move(config);
}

ProgramRuntime::~ProgramRuntime() {
  std::lock_guard lock(shared_->mutex);
  for (const auto& weak : shared_->started) {
    if (auto flag = weak.lock()) flag->store(true);
  }
}

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  ProgramInvocation invocation) {
  ProgramVersion found = admitted(*shared_, owner_scope, version);
  ProgramTransition state = first_attempt(*shared_, owner_scope, found, std::move(invocation));
  Execution execution(shared_, std::move(found), std::move(state),
                      std::make_shared<std::atomic<bool>>(false), 0,
                      std::make_shared<std::atomic<std::uint64_t>>(0));
  return execution.execute();
}

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version,
                                    ProgramInvocation invocation) {
  ProgramVersion found = admitted(*shared_, owner_scope, version);
  ProgramTransition state = first_attempt(*shared_, owner_scope, found, std::move(invocation));
  return launch(shared_, std::move(found), std::move(state));
}

ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, std::string_view run_id,
                                     ProgramResume resume) {
  auto state = shared_->config.transitions->get(std::string(owner_scope), std::string(run_id));
  if (!state) {
    throw std::invalid_argument("vantorel: no suspended program run '" + std::string(run_id) +
                                "' in this owner scope");
  }
  if (!resume.pending_id.empty() && resume.pending_id != state->pending_id) {
    throw std::invalid_argument("vantorel: run '" + std::string(run_id) + "' waits at '" +
                                state->pending_id + "', not at '" + resume.pending_id + "'");
  }
  auto version = shared_->config.catalog->find(state->owner_scope, state->program_version_id);
  if (!version) throw std::invalid_argument("vantorel: the run's program version is gone");
  // Taken out of the store before it runs again, so one suspension is resumed once.
  shared_->config.transitions->erase(state->owner_scope, state->run_id);
  state->resumes[state->pending_id] = std::move(resume.value);
  state->pending_id.clear();
  ++state->attempt;
  return launch(shared_, std::move(*version), std::move(*state));
}

}  // namespace vantorel::program
