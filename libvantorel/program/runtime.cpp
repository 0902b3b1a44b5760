/*
 * Starts, runs and resumes program runs, and keeps suspended runs in an in-memory store keyed by
 * owner scope and run id. Each entry point has the catalog confirm the version, builds the first
 * transition with the asked budget bounded by the policy's ceiling, and hands the state to
 * detail::Execution. run() executes on the caller's thread under a registry ticket. start() and
 * resume() go through launch(), which runs the execution on a registry-owned thread and returns a
 * handle waiting on a shared future. The runtime keeps weak references to the controls it
 * launched, so its destructor can cancel runs still under way.
 */
#include "vantorel/program/runtime.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "execution.hpp"
#include "run_budget.hpp"
#include "run_control.hpp"

namespace vantorel::program {

namespace {

std::string new_run_id() {
  std::random_device device;
  std::string id = "run-";
  static constexpr char kHex[] = "0123456789abcdef";
  // Each of the 32 characters takes four bits from std::random_device, so an id carries 128 random
  // bits after its fixed prefix.
  for (int i = 0; i < 32; ++i) id += kHex[device() % 16];
  return id;
}

}  // namespace

void InMemoryProgramTransitionStore::put(const ProgramTransition& transition) {
  std::lock_guard lock(mutex_);
  // A later put for the same owner scope and run id replaces the earlier transition.
  runs_.insert_or_assign({transition.owner_scope, transition.run_id}, transition);
}

std::optional<ProgramTransition> InMemoryProgramTransitionStore::get(
    const std::string& owner_scope, const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find({owner_scope, run_id});
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

std::optional<ProgramTransition> InMemoryProgramTransitionStore::take(
    const std::string& owner_scope, const std::string& run_id, std::uint64_t attempt) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find({owner_scope, run_id});
  // The attempt must match the one the caller read. After a take erases the entry, a later
  // suspension of the same run is stored with a higher attempt, so only one take per suspension
  // succeeds under the lock.
  if (it == runs_.end() || it->second.attempt != attempt) return std::nullopt;
  ProgramTransition taken = std::move(it->second);
  runs_.erase(it);
  return taken;
}

void InMemoryProgramTransitionStore::erase(const std::string& owner_scope,
                                           const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase({owner_scope, run_id});
}

namespace {

// The catalog's own copy of `version`: a version of another owner scope, or one this catalog
// did not admit (however well formed), is refused.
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
  // The catalog's copy is returned instead of the caller's, so the run executes exactly what was
  // admitted.
  return *found;
}

ProgramTransition first_attempt(const ProgramRuntime::Shared& shared, std::string_view owner,
                                const ProgramVersion& version, ProgramInvocation invocation) {
  ProgramTransition state;
  state.run_id = new_run_id();
  state.owner_scope = std::string(owner);
  state.program_version_id = version.id();
  state.input = std::move(invocation.input);
  auto policy = shared.config.catalog->policy(version.policy_id());
  // When the version has no policy, an empty BudgetLimits sets no ceiling, so only the asked
  // budget and the engine defaults bound the run.
  state.budget =
      detail::effective_budget(invocation.budget, policy ? policy->budget_ceiling() : BudgetLimits{});
  return state;
}

ProgramHandle launch(const std::shared_ptr<ProgramRuntime::Shared>& shared, ProgramVersion version,
                     ProgramTransition state) {
  auto control = std::make_shared<detail::RunControl>();
  {
    std::lock_guard lock(shared->mutex);
    auto& started = shared->started;
    // Expired entries are pruned on each launch, so the list holds only controls that a handle or
    // a run still keeps alive.
    started.erase(std::remove_if(started.begin(), started.end(),
                                 [](const auto& weak) { return weak.expired(); }),
                  started.end());
    started.push_back(control);
  }
  // These are copied before state and version are moved into the thread's closure, because the
  // handle needs them afterwards.
  std::string run_id = state.run_id;
  std::uint64_t attempt = state.attempt;
  std::string version_id = version.id();
  auto promise = std::make_shared<std::promise<ProgramResult>>();
  std::shared_future<ProgramResult> result = promise->get_future().share();
  // The run keeps what it uses alive through `shared`; its handle only waits on the result.
  detail::RunRegistry::instance().launch(
      control, [shared, version = std::move(version), state = std::move(state), control,
                promise]() mutable {
        // Any exception from building or running the execution goes into the promise and is
        // rethrown by wait() on the handle's side. An exception escaping a std::thread would
        // instead end the process.
        try {
          detail::Execution execution(shared, std::move(version), std::move(state), control, {});
          promise->set_value(execution.execute());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
  return ProgramHandle::make(std::move(run_id), std::move(version_id), attempt,
                             std::move(control), std::move(result));
}

}  // namespace

ProgramHandle ProgramHandle::make(std::string run_id, std::string version_id,
                                  std::uint64_t attempt,
                                  std::shared_ptr<detail::RunControl> control,
                                  std::shared_future<ProgramResult> result) {
  ProgramHandle handle;
  handle.run_id_ = std::move(run_id);
  handle.program_version_id_ = std::move(version_id);
  handle.attempt_ = attempt;
  handle.control_ = std::move(control);
  handle.result_ = std::move(result);
  return handle;
}

bool ProgramHandle::cancel() {
  if (!control_ || !result_.valid()) return false;
  // A run whose result is already ready cannot be stopped, so false is returned. Otherwise
  // cancellation is asked and true is returned, even if the run ends before it sees the request.
  if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
  control_->cancel();
  return true;
}

ProgramResult ProgramHandle::wait() {
  if (!result_.valid()) throw std::logic_error("vantorel: this program handle has no run");
  // get() on a shared_future may be called repeatedly, so wait() and try_result() can each be
  // called more than once, and they rethrow a stored exception each time.
  return result_.get();
}

bool ProgramHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!result_.valid()) throw std::logic_error("vantorel: this program handle has no run");
  return result_.wait_for(timeout) == std::future_status::ready;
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
  std::vector<std::shared_ptr<detail::RunControl>> controls;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& weak : shared_->started) {
      if (auto control = weak.lock()) controls.push_back(std::move(control));
    }
  }
  // The destructor only asks runs to stop and does not wait. Launched runs hold their own
  // shared_ptr to Shared, so they can outlive the runtime.
  for (auto& control : controls) control->cancel();
}

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  ProgramInvocation invocation) {
  ProgramVersion found = admitted(*shared_, owner_scope, version);
  ProgramTransition state = first_attempt(*shared_, owner_scope, found, std::move(invocation));
  auto control = std::make_shared<detail::RunControl>();
  // The ticket counts this caller-thread run in the registry until the function returns, so
  // stop_all() can cancel it.
  auto ticket = detail::RunRegistry::instance().enter(control);
  detail::Execution execution(shared_, std::move(found), std::move(state), control, {});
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
  // An empty pending_id skips this check and resumes the run wherever it waits.
  if (!resume.pending_id.empty() && resume.pending_id != state->pending_id) {
    throw std::invalid_argument("vantorel: run '" + std::string(run_id) + "' waits at '" +
                                state->pending_id + "', not at '" + resume.pending_id + "'");
  }
  // The version is looked up before the take, so a missing version leaves the suspension in the
  // store.
  auto version = shared_->config.catalog->find(state->owner_scope, state->program_version_id);
  if (!version) throw std::invalid_argument("vantorel: the run's program version is gone");
  // Taken out of the store before it runs again, in one step with the check that it is still
  // the suspension read above, so one suspension is resumed once.
  state = shared_->config.transitions->take(state->owner_scope, state->run_id, state->attempt);
  if (!state) {
    throw std::invalid_argument("vantorel: run '" + std::string(run_id) +
                                "' is no longer suspended: another call resumed it first");
  }
  // The value is filed under the suspension's pending id and the id is cleared. attempt is raised
  // so that the relaunched run, and any later suspension it stores, differ from the one taken.
  state->resumes[state->pending_id] = std::move(resume.value);
  state->pending_id.clear();
  ++state->attempt;
  return launch(shared_, std::move(*version), std::move(*state));
}

bool stop_all_program_runs(std::chrono::milliseconds patience) {
  return detail::RunRegistry::instance().stop_all(patience);
}

}  // namespace vantorel::program
