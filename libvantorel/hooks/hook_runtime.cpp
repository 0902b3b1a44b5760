/*
 * Admits hook definitions into a registry after validating them again and checking them against
 * their target's contract, then runs the ones for an event's phase in priority order under a
 * timeout. Each delivery gets an invocation id hashed from the definition and the event, so a
 * repeated event maps to the same journal entry. An earlier success is returned again instead of
 * rerunning the target, and a non-idempotent invocation that started but never settled is not
 * repeated. A failed or timed-out blocking fail-closed hook throws HookBoundaryBlocked and stops
 * the remaining hooks.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/hooks/hook_runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "vantorel/core/exception_text.hpp"
#include "vantorel/core/holds.hpp"
#include "vantorel/core/sha256.hpp"
#include "vantorel/core/stop_request.hpp"

namespace vantorel {

namespace {

// to_string indexes this array by the enum's numeric value, so its order must follow the
// declaration order of HookExecutionStatus.
constexpr std::array<std::string_view, 6> kStatuses = {"Pending",   "Started", "Skipped",
                                                       "Completed", "Failed",  "TimedOut"};

// Idempotent targets may see an invocation again, so a failure earns one retry.
constexpr std::uint32_t kIdempotentAttempts = 2;
// Longer timeouts wait this long at most: the timer's expiry must not overflow the clock.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365);

// The id is the SHA-256 of the canonical JSON of these six fields, so equal definitions and equal
// event contents always give the same id; adding or changing a field changes every id and orphans
// existing journal entries.
std::string invocation_id_for(const HookDefinition& definition, const RuntimeEvent& event) {
  json identity = json::object();
  identity["definition_id"] = definition.id();
  identity["phase"] = std::string(to_string(event.phase));
  identity["type"] = event.type;
  identity["owner_scope"] = event.owner_scope;
  identity["run_id"] = event.run_id;
  identity["data"] = event.data;
  return detail::sha256_hex(canonical_json(identity));
}

// The target's input comes from the definition's mapper applied to the event; the invocation keeps
// the definition's idempotency, which deliver uses to choose the number of attempts.
HookInvocation invocation_for(const HookDefinition& definition, const RuntimeEvent& event) {
  const HookDefinitionData& data = definition.data();
  HookInvocation invocation;
  invocation.invocation_id = invocation_id_for(definition, event);
  invocation.definition_id = data.definition_id;
  invocation.target_id = data.target_id;
  invocation.input = data.input_mapper.map(event);
  invocation.phase = event.phase;
  invocation.idempotency = data.idempotency;
  return invocation;
}

// Builds the receipt for an outcome that did not succeed; because succeeded is false, create()
// accepts only Failed or TimedOut here and throws for any other status. The message goes into both
// summary and error, and the invocation id doubles as the idempotency key.
HookExecutionReceipt unsettled(const HookInvocation& invocation, std::uint32_t attempt,
                               HookExecutionStatus status, bool reached, std::string error) {
  HookExecutionReceiptData data;
  data.invocation_id = invocation.invocation_id;
  data.attempt = attempt;
  data.status = status;
  data.idempotency_key = invocation.invocation_id;
  data.target_reached = reached;
  data.succeeded = false;
  data.summary = error;
  data.error = std::move(error);
  return HookExecutionReceipt::create(std::move(data));
}

// Yields text such as "the <phase> boundary is blocked: mandatory hook 'h' (target 't') timed out
// after attempt 2: <error>"; every status other than TimedOut reads "failed".
std::string blocked_message(const HookDefinition& definition, const HookExecutionReceipt& receipt) {
  return "vantorel: the " + std::string(to_string(definition.data().phase)) +
         " boundary is blocked: mandatory hook '" + definition.id() + "' (target '" +
         definition.data().target_id + "') " +
         (receipt.data().status == HookExecutionStatus::TimedOut ? "timed out" : "failed") +
         " after attempt " + std::to_string(receipt.data().attempt) + ": " + receipt.data().error;
}

bool is_stop_request(const std::exception_ptr& error) { return holds<RunStopRequested>(error); }

}  // namespace

// Values outside the table map to "?" instead of reading past the array.
std::string_view to_string(HookExecutionStatus value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < kStatuses.size() ? kStatuses[index] : std::string_view("?");
}

// --- registry ----------------------------------------------------------------------------------

HookRegistry::HookRegistry(HookTargetResolver resolver, std::set<std::string> host_mappers)
    : resolver_(std::move(resolver)), host_mappers_(std::move(host_mappers)) {
  // admit and contract_for call resolver_ without checking it, so an empty resolver is refused
  // here.
  if (!resolver_) throw std::invalid_argument("vantorel: a HookRegistry needs a target resolver");
}

void HookRegistry::admit(HookDefinition definition) {
  // A definition can be changed in place after create() accepted it (the bindings write through
  // its data), so what is admitted is validated again: a guard rewritten into an unknown phase
  // or delivery would otherwise never fire.
  try {
    definition = HookDefinition::create(definition.data());
  } catch (const HookDefinitionError& e) {
    throw HookDefinitionError(std::string("vantorel: cannot admit a hook definition that was "
                                          "changed after it was created: ") +
                              e.what() + "; create it again from corrected HookDefinitionData");
  }
  const HookDefinitionData& data = definition.data();
  const std::string prefix = "vantorel: cannot admit hook '" + definition.id() + "': ";
  // Every check comes before the emplace, so a rejected definition leaves the registry unchanged.
  if (definitions_.count(definition.id()) != 0) {
    throw HookDefinitionError(prefix + "a hook with this definition_id is already admitted; "
                              "give every definition its own id");
  }
  // An empty optional means the resolver knows no such target.
  std::optional<HookTargetContract> contract = resolver_(data.target_id);
  if (!contract) throw HookDefinitionError(prefix + "no hook target '" + data.target_id + "'");
  for (const std::string& capability : data.required_capabilities) {
    if (contract->capabilities.count(capability) == 0) {
      throw HookDefinitionError(prefix + "target '" + data.target_id +
                                "' does not provide the required capability '" + capability + "'");
    }
  }
  // Effects are compared by their enum values: the target's classification must be at least the
  // definition's, so a definition whose effect has a higher value than the target's is refused.
  if (static_cast<int>(contract->effect) < static_cast<int>(data.effect)) {
    throw HookDefinitionError(prefix + "target '" + data.target_id + "' is classified " +
                              std::string(to_string(contract->effect)) +
                              ", below the definition's effect " +
                              std::string(to_string(data.effect)));
  }
  // The host mapper id is only looked up when the input mapper is of the HostMapper kind.
  if (data.input_mapper.kind == HookInputMapperKind::HostMapper &&
      host_mappers_.count(data.input_mapper.host_mapper_id) == 0) {
    throw HookDefinitionError(prefix + "the host offers no input mapper '" +
                              data.input_mapper.host_mapper_id + "'");
  }
  std::string id = definition.id();
  // The id is copied first so the key is not read from a definition that is being moved.
  definitions_.emplace(std::move(id), std::move(definition));
}

// Returns copies of the matching definitions, whether or not their predicates match a given event.
std::vector<HookDefinition> HookRegistry::hooks_for(HookPhase phase) const {
  std::vector<HookDefinition> out;
  for (const auto& [id, definition] : definitions_) {
    if (definition.data().phase == phase) out.push_back(definition);
  }
  // definitions_ is ordered by id, so a stable sort keeps ids ascending within a priority.
  std::stable_sort(out.begin(), out.end(), [](const HookDefinition& a, const HookDefinition& b) {
    return a.data().priority < b.data().priority;
  });
  return out;
}

// True when any admitted definition has this phase; predicates are not consulted, so true does not
// mean a hook will run.
bool HookRegistry::watches(HookPhase phase) const noexcept {
  return std::any_of(definitions_.begin(), definitions_.end(),
                     [phase](const auto& entry) { return entry.second.data().phase == phase; });
}

// Asks the resolver each time; nothing from the contract checked in admit is cached.
std::optional<HookTargetContract> HookRegistry::contract_for(std::string_view target_id) const {
  return resolver_(target_id);
}

// --- receipts and journal ----------------------------------------------------------------------

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
  if (data.invocation_id.empty()) {
    throw std::invalid_argument("vantorel: a hook execution receipt needs an invocation_id");
  }
  if (data.attempt == 0) {
    throw std::invalid_argument("vantorel: hook execution attempts are numbered from 1");
  }
  // Completed and Skipped receipts must succeed, Failed and TimedOut must not, and Pending,
  // Started or any other value is refused, so every receipt holds a settled status.
  switch (data.status) {
    case HookExecutionStatus::Completed:
    case HookExecutionStatus::Skipped:
      if (!data.succeeded) {
        throw std::invalid_argument("vantorel: a completed hook execution receipt must succeed");
      }
      break;
    case HookExecutionStatus::Failed:
    case HookExecutionStatus::TimedOut:
      if (data.succeeded) {
        throw std::invalid_argument("vantorel: a failed hook execution receipt cannot succeed");
      }
      break;
    default:
      throw std::invalid_argument("vantorel: a hook execution receipt needs a settled status, not " +
                                  std::string(to_string(data.status)));
  }
  // The digest covers every field, so two receipts share a digest only if all of these fields are
  // equal.
  json identity = json::object();
  identity["invocation_id"] = data.invocation_id;
  identity["attempt"] = data.attempt;
  identity["status"] = std::string(to_string(data.status));
  identity["idempotency_key"] = data.idempotency_key;
  identity["target_reached"] = data.target_reached;
  identity["succeeded"] = data.succeeded;
  identity["summary"] = data.summary;
  identity["error"] = data.error;
  std::string text;
  // Any exception from canonical_json is reported as an encoding error.
  try {
    text = canonical_json(identity);
  } catch (const std::exception&) {
    throw std::invalid_argument("vantorel: hook execution receipt texts must be valid UTF-8");
  }
  return HookExecutionReceipt(std::move(data), detail::sha256_hex(text));
}

HookJournal::~HookJournal() = default;

// A capacity of zero is raised to 1 so a just-recorded entry is never evicted at once.
InMemoryHookJournal::InMemoryHookJournal(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Caller must hold mutex_. Only a new invocation takes a place in order_, and touching an existing
// one does not refresh it: with capacity 2 and ids a, b, c inserted in turn, a is evicted. An
// evicted invocation then reads as never started and without a receipt.
InMemoryHookJournal::Entry& InMemoryHookJournal::entry_for(const std::string& invocation_id) {
  auto [it, inserted] = entries_.try_emplace(invocation_id);
  if (inserted) {
    order_.push_back(invocation_id);
    if (order_.size() > capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  return it->second;
}

void InMemoryHookJournal::record_started(const HookInvocation& invocation, std::uint32_t attempt) {
  std::lock_guard lock(mutex_);
  Entry& entry = entry_for(invocation.invocation_id);
  // max keeps the highest attempt number seen, so a lower one never lowers the count.
  entry.started = std::max(entry.started, attempt);
}

void InMemoryHookJournal::record_receipt(const HookExecutionReceipt& receipt) {
  std::lock_guard lock(mutex_);
  // Only the latest receipt of an invocation is kept; an earlier one is overwritten.
  entry_for(receipt.data().invocation_id).last = receipt;
}

// Unknown or evicted ids report zero attempts.
std::uint32_t InMemoryHookJournal::attempts_started(std::string_view invocation_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(invocation_id);
  return it == entries_.end() ? 0 : it->second.started;
}

std::optional<HookExecutionReceipt> InMemoryHookJournal::last_receipt(
    std::string_view invocation_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(invocation_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.last;
}

// Receipts come out in the order their invocations were first recorded; invocations that were
// started but have no receipt yet are left out. The find always succeeds because order_ and
// entries_ change together under the lock.
std::vector<HookExecutionReceipt> InMemoryHookJournal::receipts() const {
  std::lock_guard lock(mutex_);
  std::vector<HookExecutionReceipt> out;
  for (const std::string& id : order_) {
    const Entry& entry = entries_.find(id)->second;
    if (entry.last) out.push_back(*entry.last);
  }
  return out;
}

// --- runner ------------------------------------------------------------------------------------

MandatoryHookRunner::MandatoryHookRunner(std::shared_ptr<HookJournal> journal,
                                         std::shared_ptr<const HookRegistry> registry,
                                         HookExecutionBackend backend, HookObserver observer,
                                         std::string name)
    : journal_(std::move(journal)),
      registry_(std::move(registry)),
      backend_(std::move(backend)),
      observer_(std::move(observer)),
      name_(std::move(name)) {
  // The observer and the name may be empty; the observer is checked before each call.
  if (!journal_ || !registry_ || !backend_) {
    throw std::invalid_argument("vantorel: a MandatoryHookRunner needs a journal, a registry and "
                                "an execution backend");
  }
}

asio::awaitable<void> MandatoryHookRunner::run(RuntimeEvent event, ToolExecutionContext context,
                                               std::chrono::milliseconds timeout) const {
  // Hooks are delivered one after another in priority order. A failure of any other hook is
  // ignored and the loop continues. A stop request thrown by deliver passes straight through.
  for (const HookDefinition& definition : registry_->hooks_for(event.phase)) {
    if (!definition.data().predicate.matches(event)) continue;
    HookExecutionReceipt receipt = co_await deliver(definition, event, context, timeout);
    if (receipt.data().succeeded) continue;
    const HookDefinitionData& data = definition.data();
    // Only a blocking mandatory hook that fails closed can block the boundary; other failures stay
    // in the journal only.
    if (data.delivery == HookDelivery::BlockingMandatory &&
        data.failure_mode == HookFailureMode::FailClosed) {
      throw HookBoundaryBlocked(blocked_message(definition, receipt));
    }
  }
}

asio::awaitable<HookExecutionReceipt> MandatoryHookRunner::deliver(
    const HookDefinition& definition, const RuntimeEvent& event,
    const ToolExecutionContext& context, std::chrono::milliseconds timeout) const {
  using namespace asio::experimental::awaitable_operators;
  const HookInvocation invocation = invocation_for(definition, event);

  // An invocation that already succeeded returns its stored receipt without calling the backend or
  // the observer again.
  if (std::optional<HookExecutionReceipt> last = journal_->last_receipt(invocation.invocation_id);
      last && last->data().succeeded) {
    co_return *last;
  }
  // Attempt numbers continue from earlier deliveries: with one earlier attempt, an idempotent
  // invocation tries attempts 2 and 3.
  const std::uint32_t earlier = journal_->attempts_started(invocation.invocation_id);
  if (invocation.idempotency == HookIdempotency::NonIdempotent && earlier > 0) {
    // The target may have acted on the earlier attempt; it must not see the invocation again.
    HookExecutionReceipt receipt = unsettled(
        invocation, earlier, HookExecutionStatus::Failed, false,
        "an earlier attempt of this non-idempotent invocation never settled; its outcome is "
        "unknown, so it is not repeated");
    journal_->record_receipt(receipt);
    co_return receipt;
  }

  // At least one attempt always runs, so receipt is set when the loop ends.
  const std::uint32_t limit =
      invocation.idempotency == HookIdempotency::Idempotent ? kIdempotentAttempts : 1;
  std::optional<HookExecutionReceipt> receipt;
  for (std::uint32_t n = 1; n <= limit; ++n) {
    const std::uint32_t attempt = earlier + n;
    // The start is recorded before the backend runs, so an attempt that never settles leaves a
    // started count with no newer receipt, which the non-idempotent check above detects.
    journal_->record_started(invocation, attempt);
    const auto started = std::chrono::steady_clock::now();
    std::optional<HookExecutionAttempt> outcome;
    std::exception_ptr thrown;
    bool timed_out = false;
    // The race waits for the first side that succeeds, so the work side must not fail: a
    // backend that throws ends its attempt at once, not when the timer runs out.
    auto work = [&]() -> asio::awaitable<void> {
      try {
        // outcome and thrown are captured by reference; this is valid because the race is awaited
        // inside the same loop iteration.
        outcome.emplace(co_await backend_(invocation, event, attempt, context));
      } catch (...) {
        thrown = std::current_exception();
      }
    };
    try {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::min(timeout, kLongestWait));
      auto raced = co_await (work() || timer.async_wait(asio::use_awaitable));
      // Index 1 means the timer finished first; the || operator cancels the side that did not
      // finish.
      timed_out = raced.index() == 1;
    } catch (...) {
      thrown = std::current_exception();
    }
    // A stop request is recorded as a failed attempt that reached the target and is rethrown at
    // once, with no retry.
    if (is_stop_request(thrown)) {
      journal_->record_receipt(unsettled(invocation, attempt, HookExecutionStatus::Failed, true,
                                         "the run was asked to stop while the hook ran"));
      std::rethrow_exception(thrown);
    }
    const std::string error = thrown ? exception_text(thrown) : std::string();
    // A backend that blocks its thread cannot be interrupted; overrunning still counts.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Example: with a 500 ms timeout, a backend that blocks for 800 ms and then returns is still
    // treated as timed out.
    if (!timed_out && elapsed > timeout) timed_out = true;

    // A timeout counts as having reached the target, since the backend may already have acted.
    if (timed_out) {
      receipt = unsettled(invocation, attempt, HookExecutionStatus::TimedOut, true,
                          "the hook took longer than its timeout of " +
                              std::to_string(timeout.count()) + " ms");
    } else if (!outcome) {
      receipt = unsettled(invocation, attempt, HookExecutionStatus::Failed, false,
                          "the execution backend failed: " + error);
    } else {
      // The backend's own receipt is kept as it is, and only a success is passed to the observer,
      // with its artifacts.
      receipt = outcome->receipt;
      if (receipt->data().succeeded && observer_) observer_(invocation, event, outcome->artifacts);
    }
    journal_->record_receipt(*receipt);
    // After the last failed attempt, its receipt is what deliver returns.
    if (receipt->data().succeeded) break;
  }
  co_return *receipt;
}

// --- runtime -----------------------------------------------------------------------------------

HookRuntime::HookRuntime(std::shared_ptr<MandatoryHookRunner> runner,
                         std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
  if (!runner_) throw std::invalid_argument("vantorel: a HookRuntime needs a runner");
  // A zero or negative timeout is refused, because every hook would time out or overrun at once.
  if (timeout_.count() <= 0) throw std::invalid_argument("Hook timeout_ms must be positive");
}

asio::awaitable<void> HookRuntime::enforce(RuntimeEvent event, ToolExecutionContext context) const {
  co_await runner_->run(std::move(event), std::move(context), timeout_);
}

bool HookRuntime::watches(HookPhase phase) const { return runner_->registry()->watches(phase); }

}  // namespace vantorel
