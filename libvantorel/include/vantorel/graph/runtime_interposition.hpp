#pragma once
// The controller that routes a run's model turns through receipt-journaled dispatch
// (ControlledProvider), with the hooks around each turn, and the strict profile that bundles a
// controller with durable stores and mandatory hooks.
//
// Thread-safety: both classes may be used from several threads at once. No lock of theirs is
// held while a store, provider, hook or chunk callback is called, so those may call back into
// Python on any thread. Ownership: each holds its collaborators in shared ownership.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/model/llm_types.hpp"
#include "vantorel/runtime_context/context_epoch.hpp"
#include "vantorel/runtime_context/controlled_dispatch.hpp"
#include "vantorel/runtime_context/turn_assembler.hpp"

namespace vantorel {

class Provider;
class HookRuntime;
enum class HookPhase : std::uint8_t;
class DurableContextStore;

namespace graph {
class GraphEngine;
class CancelToken;
}  // namespace graph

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
