#pragma once
// Receipt-journaled provider dispatch, the controller that routes model turns through it, and
// the strict profile that bundles a controller with durable stores and mandatory hooks.
//
// Journal protocol of one dispatch (ControlledProvider):
//   1. the dispatch receipt is persisted (AdmittedPending) before the provider is called;
//   2. the provider is called;
//   3. the outcome (Succeeded with the reply's digest, or Failed with the error) settles it; a
//      reply is settled together with its text (settle_with_reply), in one step.
// A dispatch id found Succeeded is not sent again: the reply the journal kept is returned, in
// this process or any later one; a store that keeps no reply is served from the replies this
// object made, and otherwise DispatchAlreadySettled is thrown. A dispatch found
// AdmittedPending or ReconciliationRequired may have reached the provider (a crash between
// steps 1 and 3): it is never re-sent on a guess, and DispatchReconciliationRequired is thrown
// until the caller settles it in the store.
//
// A store answer outside its enumeration stops the dispatch with ContextStoreError before the
// provider is called.
//
// Thread-safety: all three classes may be used from several threads at once. No lock of theirs
// is held while a store, provider, hook or chunk callback is called, so those may call back
// into Python on any thread. The asynchronous forms call the stores on a thread of their own,
// never on the awaiting coroutine's (store_calls.hpp). Ownership: each holds its collaborators
// in shared ownership.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantorel/model/llm_types.hpp"
#include "vantorel/runtime_context/context_epoch.hpp"
#include "vantorel/runtime_context/context_store.hpp"
#include "vantorel/runtime_context/dispatch_receipt_store.hpp"
#include "vantorel/runtime_context/turn_assembler.hpp"

namespace vantorel {

class Provider;
class HookRuntime;
class StoreCalls;
enum class HookPhase : std::uint8_t;
class DurableContextStore;

namespace graph {
class GraphEngine;
class CancelToken;
}  // namespace graph

// A dispatch was admitted but never settled (or was settled ReconciliationRequired): whether the
// provider received it is unknown. Settle it in the receipt store to go on.
class DispatchReconciliationRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A dispatch id that already settled and cannot be served again (no reply of it was kept, or it
// failed).
class DispatchAlreadySettled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ControlledProvider {
 public:
  // Throws std::invalid_argument for an empty provider or store, a store that cannot settle
  // outcomes, or an empty binding identity.
  ControlledProvider(std::shared_ptr<Provider> provider,
                     std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                     std::string provider_binding_identity);
  ~ControlledProvider();
  ControlledProvider(const ControlledProvider&) = delete;
  ControlledProvider& operator=(const ControlledProvider&) = delete;

  // Blocking form of dispatch_async(), on a private io_context on the calling thread.
  ChatCompletion dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                          CompletionRequest request);
  // `assembly` is copied before the first suspension.
  asio::awaitable<ChatCompletion> dispatch_async(std::string dispatch_id,
                                                 ContextAssemblyReceipt assembly,
                                                 CompletionRequest request);

  // The journal state of `dispatch_id` made through this provider's binding.
  ProviderDispatchState state(const std::string& dispatch_id) const;
  // state() with the store called off the awaiting coroutine's thread.
  asio::awaitable<ProviderDispatchState> state_async(std::string dispatch_id) const;
  const std::string& provider_binding_identity() const noexcept { return identity_; }
  // Runs the store calls of the asynchronous forms; the controller's own go there too.
  StoreCalls& store_calls() const noexcept { return *store_calls_; }

 private:
  // The reply the journal kept for a Succeeded dispatch, checked against its outcome; throws
  // ContextStoreCorruptError for a reply the outcome does not vouch for.
  std::optional<ChatCompletion> kept_reply(const std::string& dispatch_id, const std::string& receipt_id) const;
  void remember(const std::string& dispatch_id, const ChatCompletion& reply);
  std::optional<ChatCompletion> remembered(const std::string& dispatch_id) const;

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<ProviderDispatchReceiptStore> receipts_;
  ProviderDispatchOutcomeStore* outcomes_;  // the same object as receipts_
  std::string identity_;
  mutable std::mutex replies_mutex_;  // guards the two members below; never held across a call
  std::map<std::string, ChatCompletion> replies_;
  std::deque<std::string> reply_order_;  // oldest first, bounds replies_
  std::unique_ptr<StoreCalls> store_calls_;
};

// Where an interposed call comes from: the graph's node and run (empty for a direct invoke).
// `call_key` names the call within its run so that a resumed run finds its earlier dispatch.
struct InterposedCall {
  std::string node;
  std::string owner_scope;
  std::string run_id;
  std::string call_key;  // empty: a fresh dispatch id per call
  std::shared_ptr<graph::CancelToken> cancel_token;
};

// Routes model turns into epoch-assembled, receipt-journaled dispatch: each call assembles the
// turn from the active (owner, epoch) within the token budget, runs the BeforeProviderRequest
// hooks on the assembled request, dispatches it through a ControlledProvider, and runs the
// AfterProviderResponse hooks on the reply.
class RuntimeInterpositionController {
 public:
  // Throws std::invalid_argument for an empty provider or store.
  RuntimeInterpositionController(std::shared_ptr<Provider> provider,
                                 std::shared_ptr<ContextStore> context_store,
                                 std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                 std::string provider_binding_identity,
                                 unsigned long max_input_tokens,
                                 std::vector<std::string> static_required_skill_artifact_ids);
  RuntimeInterpositionController(std::shared_ptr<Provider> provider,
                                 std::shared_ptr<ContextStore> context_store,
                                 std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                 std::string provider_binding_identity,
                                 std::uint64_t max_input_tokens,
                                 RuntimeContextRequirements requirements);

  // The owner and epoch later calls assemble from; replaces the previous one.
  void activate(std::string owner_id, ContextEpoch epoch);
  void clear();
  bool active() const;
  // Hooks run around each model call; empty: the calling run's hooks, if any.
  void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);
  std::shared_ptr<HookRuntime> hook_runtime() const;

  // Blocking form of invoke_async() for a direct call (fresh dispatch id, no run).
  ChatCompletion invoke(CompletionParams params, std::function<void(const std::string&)> on_chunk);
  // Throws std::logic_error when not active, ContextBudgetBlocked, HookBoundaryBlocked, the
  // ControlledProvider's errors, and whatever the provider throws. `run_hooks`: the calling
  // run's hooks, used when no hook runtime is set here.
  asio::awaitable<ChatCompletion> invoke_async(
      CompletionParams params, std::function<void(const std::string&)> on_chunk,
      InterposedCall call,
      std::function<asio::awaitable<void>(HookPhase, json)> run_hooks = {},
      std::function<bool(HookPhase)> watches = {});

  const ControlledProvider& provider() const noexcept { return dispatcher_; }
  const std::shared_ptr<ContextStore>& context_store() const noexcept { return context_store_; }

 private:
  struct Activation {
    std::string owner_id;
    ContextEpoch epoch;
  };

  std::shared_ptr<ContextStore> context_store_;
  std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store_;
  ControlledProvider dispatcher_;
  std::uint64_t max_input_tokens_;
  RuntimeContextRequirements requirements_;
  mutable std::mutex mutex_;  // guards the two members below; never held across a call
  std::optional<Activation> activation_;
  std::shared_ptr<HookRuntime> hooks_;
};

struct StrictRuntimeProfileConfig {
  std::shared_ptr<Provider> provider;
  std::shared_ptr<DurableContextStore> context_store;
  std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store;
  std::shared_ptr<HookRuntime> hook_runtime;
  std::string provider_binding_identity;
  std::uint64_t max_input_tokens = 0;
  std::vector<std::string> required_context_artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
};

// The strict runtime: durable stores only, mandatory hooks, and the controller built from them.
class StrictRuntimeProfile {
 public:
  // Throws std::invalid_argument when a member of the configuration is empty.
  explicit StrictRuntimeProfile(StrictRuntimeProfileConfig config);

  void activate(std::string owner_id, ContextEpoch epoch);
  void clear();
  bool active() const;
  // Installs the controller and the hook runtime on `engine` (configure between compile and
  // the first run).
  void attach(graph::GraphEngine& engine) const;

  std::shared_ptr<RuntimeInterpositionController> interposition() const { return controller_; }
  std::shared_ptr<HookRuntime> hooks() const { return config_.hook_runtime; }
  std::shared_ptr<DurableContextStore> context_store() const { return config_.context_store; }
  std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store() const {
    return config_.dispatch_store;
  }

 private:
  StrictRuntimeProfileConfig config_;
  std::shared_ptr<RuntimeInterpositionController> controller_;
};

}  // namespace vantorel
