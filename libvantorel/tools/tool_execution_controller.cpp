/*
 * Decides when each tool call may run. execute() resolves and validates the tool's policy and
 * builds a resource key. It then runs Reentrant bodies directly, merges identical SingleFlight
 * calls through a shared Flight, or takes a Permit from acquire(). acquire() counts running calls
 * per key in State::slots and queues waiters when the key is full. A queued coroutine suspends in
 * State::wait until pump() grants it, or until its cancel token, asio cancellation or wait limit
 * abandons it; a Permit's destructor releases the key and pumps the queue again. Maps and waiter
 * states change under State::mutex, and resumptions collected there are resumed only after it is
 * unlocked.
 */
#include "vantorel/tools/tool_execution_controller.hpp"

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/holds.hpp"
#include "vantorel/core/pending_resume.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantorel {

namespace {

// A waiter starts in Waiting and is settled at most once. abandon() acts only while it is still
// Waiting, so when a grant and a cancellation race, whichever takes the mutex first decides the
// outcome.
enum class WaitStatus { Waiting, Granted, Cancelled, TimedOut };

struct Waiter : std::enable_shared_from_this<Waiter> {
  // The limit this waiter is admitted under. pump compares it with the slot's running count, so
  // waiters on one key whose policies differ in capacity each use their own.
  std::uint32_t capacity = 1;
  WaitStatus status = WaitStatus::Waiting;
  std::unique_ptr<PendingResume> pending;   // set while the coroutine is suspended
  std::unique_ptr<asio::steady_timer> timer;  // armed while suspended with a wait limit
  // Removes the waiter from its queue, under the controller's mutex; resumptions that this
  // makes possible go to the argument.
  std::function<void(std::vector<std::unique_ptr<PendingResume>>&)> detach;
};

// Written by the leader in land_flight, under the mutex, before any follower is resumed. Followers
// can therefore read result, error and retry afterwards without locking.
struct Flight {
  std::deque<std::shared_ptr<Waiter>> followers;
  std::string result;
  std::exception_ptr error;
  bool retry = false;  // the leader was cancelled: followers start over
};

// Per resource key: running counts the permits held and queue keeps waiters in arrival order.
struct Slot {
  std::uint32_t running = 0;
  std::deque<std::shared_ptr<Waiter>> queue;
};

}  // namespace

// Kept behind a shared_ptr so that timer and cancellation callbacks can hold a weak_ptr and do
// nothing once the state is gone.
struct ToolExecutionController::State : std::enable_shared_from_this<State> {
  mutable std::mutex mutex;
  std::unordered_map<std::string, Slot> slots;                       // guarded by mutex
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // guarded by mutex

  // Admits queued waiters of `key` while capacity allows; their resumptions go to `out` so the
  // caller posts them after unlocking. Requires mutex.
  void pump(const std::string& key, std::vector<std::unique_ptr<PendingResume>>& out) {
    // Grants strictly in queue order and stops at the first waiter that does not fit rather than
    // skipping it. E.g. running 1 with queue [A cap 2, B cap 2]: A is granted and running becomes
    // 2, while B stays queued.
    auto it = slots.find(key);
    if (it == slots.end()) return;
    Slot& slot = it->second;
    while (!slot.queue.empty() && slot.running < slot.queue.front()->capacity) {
      auto waiter = std::move(slot.queue.front());
      slot.queue.pop_front();
      ++slot.running;
      settle(*waiter, WaitStatus::Granted, out);
    }
    // An idle key's slot is erased so the map holds only busy keys; load() then reports zeros for
    // that key.
    if (slot.running == 0 && slot.queue.empty()) slots.erase(it);
  }

  // Requires mutex.
  static void settle(Waiter& waiter, WaitStatus status,
                     std::vector<std::unique_ptr<PendingResume>>& out) {
    // Cancelling the timer makes its handler see an error and return. pending is empty when the
    // waiter has not suspended yet; suspend() then sees the new status and resumes at once.
    waiter.status = status;
    if (waiter.timer) waiter.timer->cancel();
    if (waiter.pending) out.push_back(std::move(waiter.pending));
  }

  static void resume_all(std::vector<std::unique_ptr<PendingResume>>& ready) {
    for (auto& pending : ready) pending->resume();
  }

  void release(const std::string& key) {
    std::vector<std::unique_ptr<PendingResume>> ready;
    {
      std::lock_guard lock(mutex);
      auto it = slots.find(key);
      if (it == slots.end()) return;
      // Freeing one place lets pump admit the next waiters, whose resumptions run after the lock
      // is dropped.
      --it->second.running;
      pump(key, ready);
    }
    resume_all(ready);
  }

  // Ends a wait that was not granted (cancellation or timeout); no effect once granted.
  void abandon(const std::shared_ptr<Waiter>& waiter, WaitStatus status) {
    std::vector<std::unique_ptr<PendingResume>> ready;
    {
      std::lock_guard lock(mutex);
      if (waiter->status != WaitStatus::Waiting) return;
      settle(*waiter, status, ready);
      // detach removes the waiter from its slot queue or its flight; for a slot it may also admit
      // waiters that were behind it.
      if (waiter->detach) waiter->detach(ready);
    }
    resume_all(ready);
  }

  template <typename Handler>
  void suspend(Waiter& waiter, Handler handler, std::uint32_t max_wait_ms,
               const asio::any_io_executor& executor) {
    // Read before the handler is moved into the resumption object.
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<PendingResume> pending =
        make_pending_resume(std::move(handler), executor);
    std::lock_guard lock(mutex);
    // The waiter may already be settled, e.g. granted by a release on another thread between
    // admit() and here, or cancelled by a token that fired at registration. Resuming at once keeps
    // it from waiting for a wake-up that already happened.
    if (waiter.status != WaitStatus::Waiting) {
      pending->resume();
      return;
    }
    waiter.pending = std::move(pending);
    auto shared_waiter = waiter.shared_from_this();
    if (slot.is_connected()) {
      // Callbacks hold the waiter strongly but the state weakly, so one that fires after the state
      // is gone does nothing.
      slot.assign([weak = weak_from_this(), shared_waiter](asio::cancellation_type) {
        if (auto state = weak.lock()) state->abandon(shared_waiter, WaitStatus::Cancelled);
      });
    }
    // max_wait_ms 0 sets no time limit.
    if (max_wait_ms > 0) {
      waiter.timer =
          std::make_unique<asio::steady_timer>(executor, std::chrono::milliseconds(max_wait_ms));
      waiter.timer->async_wait([weak = weak_from_this(), shared_waiter](std::error_code ec) {
        // An error means settle() cancelled the timer because the wait already ended.
        if (ec) return;
        if (auto state = weak.lock()) state->abandon(shared_waiter, WaitStatus::TimedOut);
      });
    }
  }

  // Suspends the calling coroutine until `waiter` is settled.
  asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter, std::uint32_t max_wait_ms,
                             const std::shared_ptr<graph::CancelToken>& token) {
    // The awaiting coroutine's executor, handed to the resumption and to the wait timer.
    auto executor = co_await asio::this_coro::executor;
    graph::CancelToken::Registration registration;
    // registration stays in scope for the whole suspension.
    if (token) {
      // Runs at once when the token is already cancelled.
      registration = token->on_cancel(
          [self = weak_from_this(), waiter] {
            if (auto state = self.lock()) state->abandon(waiter, WaitStatus::Cancelled);
          });
    }
    // The initiation captures only raw pointers: with this compiler, asio's use_awaitable
    // initiation destroys a copy of its initiation object twice, which a capture that owns
    // anything does not survive. `waiter`, this state and `executor` outlive the wait.
    Waiter* raw_waiter = waiter.get();
    asio::any_io_executor* raw_executor = &executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [self = this, raw_waiter, max_wait_ms, raw_executor](auto handler) {
          self->suspend(*raw_waiter, std::move(handler), max_wait_ms, *raw_executor);
        },
        asio::use_awaitable);
  }
};

namespace {

// Holds one admitted call's place under a resource key until the call ends.
class Permit {
 public:
  Permit(std::shared_ptr<ToolExecutionController::State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}
  // A moved-from Permit has a null state_, so only the final owner's destructor releases the key,
  // and only once.
  Permit(Permit&& other) noexcept = default;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (state_) state_->release(key_);
  }

 private:
  std::shared_ptr<ToolExecutionController::State> state_;
  std::string key_;
};

// Shared prefix of every limit error, naming the tool, its concurrency, the policy's origin and
// the key. E.g. tool t under the default policy gives "tool 't' (… policy from host-default,
// resource 'tool:t')".
std::string limit_subject(const ToolInvocation& call, const std::string& key,
                          const ToolExecutionPolicy& policy) {
  return "tool '" + call.tool_name + "' (" + std::string(to_string(policy.concurrency)) +
         " policy from " + policy.origin + ", resource '" + key + "')";
}

[[noreturn]] void throw_unsettled(WaitStatus status, const ToolInvocation& call,
                                  const std::string& key, const ToolExecutionPolicy& policy) {
  // Any status other than TimedOut is reported as cancellation; callers pass only non-Granted
  // statuses.
  if (status == WaitStatus::TimedOut) {
    throw ToolLimitError("vantorel: " + limit_subject(call, key, policy) + " waited " +
                         std::to_string(policy.max_wait_ms) +
                         " ms for its turn without getting one; raise max_wait_ms or capacity, "
                         "or make fewer concurrent calls");
  }
  throw CancelledException("vantorel: run cancelled — while waiting to run tool '" +
                           call.tool_name + "'");
}

// Locked admission step of acquire(): true when the call may run now; false when `waiter` was
// queued. Throws ToolLimitError when the call is refused. Kept out of the coroutine so that no
// lock is ever held across a suspension or a coroutine's exceptional exit.
bool admit(const std::shared_ptr<ToolExecutionController::State>& state,
           const ToolInvocation& call, const ToolExecutionPolicy& policy, const std::string& key,
           const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(state->mutex);
  // operator[] creates the slot on a key's first call.
  Slot& slot = state->slots[key];
  // A free place is taken only when nobody is queued, so a new call never overtakes a waiting one.
  if (slot.queue.empty() && slot.running < waiter->capacity) {
    ++slot.running;
    return true;
  }
  // ExternalLimited refuses a call instead of queueing it.
  if (policy.concurrency == ToolConcurrency::ExternalLimited) {
    throw ToolLimitError("vantorel: " + limit_subject(call, key, policy) + " already has " +
                         std::to_string(slot.running) +
                         " calls in flight, its external limit; retry later or raise capacity");
  }
  // With max_pending 0, every call that would have to wait is refused.
  if (slot.queue.size() >= policy.max_pending) {
    throw ToolLimitError("vantorel: " + limit_subject(call, key, policy) + " already has " +
                         std::to_string(slot.queue.size()) + " calls waiting (max_pending " +
                         std::to_string(policy.max_pending) +
                         "); raise max_pending or make fewer concurrent calls");
  }
  slot.queue.push_back(waiter);
  // detach runs from abandon() with the mutex held, so it may touch slots. It finds the waiter by
  // address and removes only that entry.
  waiter->detach = [raw = state.get(), key, w = waiter.get()](auto& ready) {
    auto it = raw->slots.find(key);
    if (it == raw->slots.end()) return;
    std::erase_if(it->second.queue, [w](const auto& queued) { return queued.get() == w; });
    // A waiter leaving the front may unblock a smaller one behind it.
    raw->pump(key, ready);
  };
  return false;
}

asio::awaitable<Permit> acquire(std::shared_ptr<ToolExecutionController::State> state,
                                const ToolInvocation& call, const ToolExecutionPolicy& policy,
                                std::string key, std::uint32_t capacity) {
  auto waiter = std::make_shared<Waiter>();
  // KeyedExclusive and Exclusive pass 1 here; Capacity and ExternalLimited pass their policy's
  // capacity.
  waiter->capacity = capacity;
  if (!admit(state, call, policy, key, waiter)) {
    auto waiting = state->wait(waiter, policy.max_wait_ms, call.cancel_token);
    co_await std::move(waiting);
    // A waiter resumed without a grant was never counted as running, so no Permit is made and no
    // release follows.
    if (waiter->status != WaitStatus::Granted) throw_unsettled(waiter->status, call, key, policy);
  }
  // On either path the call is already counted in running; the Permit gives that place back when
  // it is destroyed.
  co_return Permit(state, key);
}

bool is_cancellation(const std::exception_ptr& error) { return holds<CancelledException>(error); }

// Locked step of single_flight(): the flight for `key` and, when one was already in the air, a
// waiter queued on it (empty when the caller leads a new flight).
std::pair<std::shared_ptr<Flight>, std::shared_ptr<Waiter>> join_flight(
    ToolExecutionController::State& state, const ToolInvocation& call,
    const ToolExecutionPolicy& policy, const std::string& resource_key, const std::string& key) {
  std::lock_guard lock(state.mutex);
  // A missing entry makes this caller the leader of a new flight.
  auto& slot = state.flights[key];
  if (!slot) {
    slot = std::make_shared<Flight>();
    return {slot, nullptr};
  }
  // max_pending bounds the number of followers on one flight.
  if (slot->followers.size() >= policy.max_pending) {
    throw ToolLimitError("vantorel: " + limit_subject(call, resource_key, policy) +
                         " already has " + std::to_string(slot->followers.size()) +
                         " identical calls waiting on one flight (max_pending " +
                         std::to_string(policy.max_pending) +
                         "); raise max_pending or make fewer concurrent calls");
  }
  auto waiter = std::make_shared<Waiter>();
  slot->followers.push_back(waiter);
  // Followers never hold a place, so leaving needs no pump.
  waiter->detach = [f = slot.get(), w = waiter.get()](auto&) {
    std::erase_if(f->followers, [w](const auto& queued) { return queued.get() == w; });
  };
  return {slot, waiter};
}

void land_flight(ToolExecutionController::State& state, const std::string& key, Flight& flight,
                 std::string result, std::exception_ptr error) {
  std::vector<std::unique_ptr<PendingResume>> ready;
  {
    std::lock_guard lock(state.mutex);
    // Erasing first means a call that arrives after landing starts a new flight instead of joining
    // one whose result is already fixed.
    state.flights.erase(key);
    flight.result = std::move(result);
    // One run's cancellation must not fail the other runs' calls: they start over.
    flight.retry = is_cancellation(error);
    flight.error = std::move(error);
    for (auto& follower : flight.followers) {
      // Followers are marked Granted even when the run failed; they read error or retry from the
      // flight.
      ToolExecutionController::State::settle(*follower, WaitStatus::Granted, ready);
    }
    flight.followers.clear();
  }
  ToolExecutionController::State::resume_all(ready);
}

// Takes no Permit: calls with different args never wait on each other, and only identical calls
// are merged into one run.
asio::awaitable<std::string> single_flight(std::shared_ptr<ToolExecutionController::State> state,
                                           const ToolInvocation& call,
                                           const ToolExecutionPolicy& policy,
                                           const std::string& resource_key,
                                           const ToolExecutionController::Body& body) {
  // Appends the canonical args to the resource key, joined by a fixed separator byte, so only
  // calls with equal args share a flight.
  const std::string key = resource_key + '\x1e' + canonical_json(call.args);
  for (;;) {
    auto [flight, waiter] = join_flight(*state, call, policy, resource_key, key);
    if (!waiter) {
      std::string result;
      std::exception_ptr error;
      try {
        result = co_await body();
      } catch (...) {
        error = std::current_exception();
      }
      // The leader lands the flight before rethrowing, so its followers are woken on success,
      // failure and cancellation alike.
      land_flight(*state, key, *flight, result, error);
      if (error) std::rethrow_exception(error);
      co_return result;
    }
    auto waiting = state->wait(waiter, policy.max_wait_ms, call.cancel_token);
    co_await std::move(waiting);
    if (waiter->status != WaitStatus::Granted) {
      throw_unsettled(waiter->status, call, resource_key, policy);
    }
    // After a cancelled leader, the follower loops and either joins a newer flight or leads one
    // itself.
    if (flight->retry) continue;
    if (flight->error) std::rethrow_exception(flight->error);
    co_return flight->result;
  }
}

}  // namespace

// states_ is built from a factory that makes a fresh empty State; the fork test expects a fork
// child to see none of its parent's slots.
ToolExecutionController::ToolExecutionController(ToolExecutionControllerConfig config)
    : policies_(std::move(config.policies)),
      states_([] { return std::make_unique<std::shared_ptr<State>>(std::make_shared<State>()); }) {}

std::shared_ptr<ToolExecutionController::State> ToolExecutionController::state() const {
  return states_.get();
}

ToolExecutionController::~ToolExecutionController() = default;

std::shared_ptr<ToolExecutionPolicyRegistry> ToolExecutionController::policies() const noexcept {
  return policies_;
}

ToolExecutionPolicy ToolExecutionController::policy_for(std::string_view tool_name) const {
  // Without a registry, every tool gets a default-constructed policy.
  return policies_ ? policies_->resolve(tool_name) : ToolExecutionPolicy{};
}

asio::awaitable<std::string> ToolExecutionController::execute(ToolInvocation call, Body body) {
  // The policy is held by value for the call, so registry changes made later do not affect a call
  // already under way.
  const ToolExecutionPolicy policy = policy_for(call.tool_name);
  // An invalid template or capacity throws here, before any admission or body run.
  policy.validate();
  const ToolConcurrency concurrency = policy.concurrency;
  // Reentrant skips keys, queues and permits entirely.
  if (concurrency == ToolConcurrency::Reentrant) co_return co_await body();

  // Exclusive always keys on the tool name, whatever the template says.
  const std::string key =
      concurrency == ToolConcurrency::Exclusive
          ? "tool:" + call.tool_name
          : expand_resource_key(policy.resource_key_template, call.tool_name, call.thread_id,
                                call.args);
  if (concurrency == ToolConcurrency::SingleFlight) {
    auto flight = single_flight(state(), call, policy, key, body);
    co_return co_await std::move(flight);
  }
  const bool counted =
      concurrency == ToolConcurrency::Capacity || concurrency == ToolConcurrency::ExternalLimited;
  // A concurrency value outside the handled ones fails instead of running the body.
  if (!counted && concurrency != ToolConcurrency::KeyedExclusive &&
      concurrency != ToolConcurrency::Exclusive) {
    throw ToolPolicyError("vantorel: tool '" + call.tool_name +
                          "' has an unknown concurrency value " +
                          std::to_string(static_cast<int>(concurrency)));
  }
  auto admission = acquire(state(), call, policy, key, counted ? policy.capacity : 1);
  Permit permit = co_await std::move(admission);
  // permit is destroyed only after the body finishes or throws, so the key stays held for the
  // whole run.
  co_return co_await body();
}

ToolExecutionController::KeyLoad ToolExecutionController::load(
    const std::string& resource_key) const {
  const std::shared_ptr<State> state = this->state();
  std::lock_guard lock(state->mutex);
  auto it = state->slots.find(resource_key);
  // Idle keys have no slot, so they report zero running and zero waiting.
  if (it == state->slots.end()) return {};
  return {it->second.running, it->second.queue.size()};
}

}  // namespace vantorel
