#pragma once
// The program runtime: runs admitted program versions to results, starts them behind handles,
// and resumes suspended runs.
//
// A run evaluates the program in a fresh sandbox and calls main(input, run). Every run command
// is an operation ("op-1", "op-2", ...) whose result is kept in the run's journal; a suspended
// run (run.interrupt) is resumed by running main again from the start with the journal
// replayed, so operations already done return their recorded results and are not done again.
// Sealed graphs run on the graph engine, checked on every use against the process-wide
// registrations the registry snapshot sealed.
//
// Budgets: each run is held to its budget bounded by the ceiling of the policy its version was
// admitted under, with the engine's default limit where neither sets one; its result reports
// that budget as usage plus remaining. Each attempt (the first run, each resume) is measured on
// its own.
// The program heaps and journals of one runtime's runs under way share a ceiling of 256 MiB,
// children included: a run that would take them past it ends BudgetExhausted with heap_limit.
// Runs are never queued, so runs that mostly wait (on nodes, children) go on side by side.
//
// ProgramRuntime is safe for concurrent use: runs on several threads at once are independent.
// Runs started with start() or resume() run on threads that the process-wide run registry owns
// and keep what they use (catalog, stores, caches) alive by shared ownership, so their handles
// stay usable after the runtime is gone. Destroying the runtime cancels the started runs still
// going without waiting for them: they end with status Cancelled at their next check.
// stop_all_program_runs() stops and joins every run of the process, for a process about to
// exit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/checkpoint/checkpoint_store.hpp"
#include "vantorel/core/json.hpp"
#include "vantorel/program/catalog.hpp"
#include "vantorel/program/result.hpp"
#include "vantorel/program/types.hpp"
#include "vantorel/program/version.hpp"

namespace vantorel::program {

namespace detail {
class RunControl;
}

// One run or start request.
struct ProgramInvocation {
  json input;
  RunBudget budget;
  std::string trace_id;
  std::shared_ptr<void> context;       // reserved for callers; not read
  std::string parent_run_id;           // set for child programs
  std::string parent_operation_id;     // set for child programs
  std::optional<RunBudget> inherited;  // a parent's remaining budget, for child programs
};

// One resume request: the value for the pending interrupt `pending_id` (the run's only pending
// interrupt when empty).
struct ProgramResume {
  json value;
  std::string trace_id;
  std::shared_ptr<void> context;  // reserved for callers; not read
  std::string pending_id;
};

// What a suspended run needs to continue: its version, input, budget, journal and the values
// given to its interrupts.
struct ProgramTransition {
  std::string run_id;
  std::string owner_scope;
  std::string program_version_id;
  json input;
  RunBudget budget;
  json journal = json::array();  // [{"op", "command", "result"}], in operation order
  json resumes = json::object();  // pending id -> value
  std::string pending_id;        // the interrupt the run waits at
  std::uint64_t attempt = 1;
};

// Suspended runs by owner scope and run id. Safe for concurrent use.
class InMemoryProgramTransitionStore {
 public:
  void put(const ProgramTransition& transition);
  std::optional<ProgramTransition> get(const std::string& owner_scope,
                                       const std::string& run_id) const;
  // Removes the run and returns it when it is still at `attempt`; nothing otherwise. Of several
  // callers taking one suspension, one gets it.
  std::optional<ProgramTransition> take(const std::string& owner_scope, const std::string& run_id,
                                        std::uint64_t attempt);
  void erase(const std::string& owner_scope, const std::string& run_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ProgramTransition> runs_;  // guarded by mutex_
};

struct RuntimeConfig {
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<graph::CheckpointStore> checkpoints;
  std::shared_ptr<void> reserved;
  std::shared_ptr<InMemoryProgramTransitionStore> transitions;
  std::uint64_t scheduler_threads = 1;  // runs of run.parallel at once, at most (0: as many as asked)
  std::shared_ptr<void> reserved_2;
  std::shared_ptr<void> reserved_3;
  std::function<void(const ProgramResult&)> on_result;
  std::function<void(const std::string& run_id, const std::string& operation)> on_operation;
  std::function<void(const ProgramTransition&)> on_suspend;
  std::function<void(const std::string& run_id)> on_start;
};

// A started or resumed run. Move-only; wait() may be called from any thread.
class ProgramHandle {
 public:
  const std::string& run_id() const noexcept { return run_id_; }
  const std::string& program_version_id() const noexcept { return program_version_id_; }
  std::uint64_t attempt() const noexcept { return attempt_; }
  // Asks the run to stop, from any thread; true when it was still running. Its result then has
  // status Cancelled (AmbiguousEffect when a node with effects was cut short).
  bool cancel();
  // Blocks until the result exists.
  ProgramResult wait();
  // Blocks until the result exists, at most `timeout`; whether it does.
  bool wait_for(std::chrono::milliseconds timeout) const;
  std::optional<ProgramResult> try_result();

  // Used by the runtime.
  static ProgramHandle make(std::string run_id, std::string version_id, std::uint64_t attempt,
                            std::shared_ptr<detail::RunControl> control,
                            std::shared_future<ProgramResult> result);

 private:
  std::string run_id_;
  std::string program_version_id_;
  std::uint64_t attempt_ = 1;
  std::shared_ptr<detail::RunControl> control_;
  std::shared_future<ProgramResult> result_;
};

class ProgramRuntime {
 public:
  // Throws std::invalid_argument without a catalog or a transition store.
  explicit ProgramRuntime(RuntimeConfig config);
  ~ProgramRuntime();

  // Runs `version` of `owner_scope` to its result. Throws std::invalid_argument when the
  // version is not admitted for that owner scope; everything that goes wrong inside the run is
  // in the result, except a node's request to stop the whole run (an exception that is also a
  // RunStopRequested), which ends the run and is thrown as it was (by wait() for started runs).
  ProgramResult run(std::string_view owner_scope, const ProgramVersion& version,
                    ProgramInvocation invocation);
  ProgramHandle start(std::string_view owner_scope, const ProgramVersion& version,
                      ProgramInvocation invocation);
  // Throws std::invalid_argument when no suspended run `run_id` of `owner_scope` waits at
  // `resume.pending_id`, or when another call resumes it first: one suspension is resumed once.
  ProgramHandle resume(std::string_view owner_scope, std::string_view run_id,
                       ProgramResume resume);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Cancels every program run of the process (started, resumed, or running in run() on some
// caller's thread) and waits until all have ended, at most `patience`, joining the threads of the
// started ones. Runs started afterwards are refused. Returns whether every run ended. For a
// process about to exit: a run must not outlive what it uses.
bool stop_all_program_runs(std::chrono::milliseconds patience);

}  // namespace vantorel::program
