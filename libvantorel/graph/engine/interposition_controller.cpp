/*
 * Runs a model call against an activated context epoch. invoke_async() snapshots the activation
 * and hook runtime, assembles the turn from the context store, and raises BeforeProviderRequest
 * and AfterProviderResponse hooks around the provider dispatch. A call without a key gets a fresh
 * dispatch id; a keyed call gets one derived from the call and the assembled context.
 * StrictRuntimeProfile refuses a config that lacks its provider, stores or hook runtime, builds
 * one controller from it, and attach() hands the same hook runtime and controller to a graph
 * engine. activate() must come before any call, and after clear() calls fail until the next
 * activate().
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/graph/runtime_interposition.hpp"

#include "lifecycle_events.hpp"
#include "vantorel/checkpoint/checkpoint.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/core/store_calls.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/hooks/hook_runtime.hpp"
#include "vantorel/runtime_context/content_address.hpp"

namespace vantorel {

namespace {

// Requirements with only skill ids set, for the constructor that takes a bare list of them.
RuntimeContextRequirements skill_requirements(std::vector<std::string> skills) {
  RuntimeContextRequirements requirements;
  requirements.required_skill_artifact_ids = std::move(skills);
  return requirements;
}

RuntimeEvent hook_event(HookPhase phase, const InterposedCall& call, const std::string& owner, json data) {
  RuntimeEvent event;
  event.phase = phase;
  event.type = std::string(to_string(phase));
  // The call's own owner scope wins; an empty one falls back to the activated owner.
  event.owner_scope = call.owner_scope.empty() ? owner : call.owner_scope;
  event.run_id = call.run_id;
  event.data = std::move(data);
  return event;
}

// The event is named before the co_await: GCC 12 destroys temporaries of a co_await expression
// twice.
asio::awaitable<void> enforce(std::shared_ptr<HookRuntime> runtime, RuntimeEvent event,
                              std::shared_ptr<graph::CancelToken> cancel_token) {
  // The hook runtime gets the call's cancel token in its execution context.
  ToolExecutionContext context{std::move(cancel_token)};
  auto enforcing = runtime->enforce(std::move(event), std::move(context));
  co_await std::move(enforcing);
}

// A run's call keeps its dispatch id across a crash and resume: the same call of the same run on
// the same assembled context. Attempts after a Failed dispatch get the next number.
std::string keyed_dispatch_id(const std::string& identity, const std::string& owner,
                              const std::string& call_key, const std::string& assembly_id,
                              unsigned attempt) {
  // The four fields are joined with newlines and hashed. The id is "dispatch:" plus the first 40
  // characters of that address plus the attempt, such as ":1", and ":2" once attempt 1 is Failed.
  const std::string key = identity + '\n' + owner + '\n' + call_key + '\n' + assembly_id;
  return "dispatch:" + record_codec::content_address(key).substr(0, 40) + ":" + std::to_string(attempt);
}

}  // namespace

// Widens the token limit to 64 bits and turns the skill ids into requirements, then delegates.
RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    unsigned long max_input_tokens, std::vector<std::string> static_required_skill_artifact_ids)
    : RuntimeInterpositionController(std::move(provider), std::move(context_store), std::move(dispatch_store),
                                     std::move(provider_binding_identity),
                                     static_cast<std::uint64_t>(max_input_tokens),
                                     skill_requirements(std::move(static_required_skill_artifact_ids))) {}

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, RuntimeContextRequirements requirements)
    : context_store_(std::move(context_store)),
      dispatch_store_(dispatch_store),
      dispatcher_(std::move(provider), std::move(dispatch_store), std::move(provider_binding_identity)),
      max_input_tokens_(max_input_tokens),
      requirements_(std::move(requirements)) {
  // Every call assembles from the context store, so a null one is refused here rather than on the
  // first call.
  if (!context_store_) {
    throw std::invalid_argument("vantorel: RuntimeInterpositionController needs a context store, not None");
  }
}

void RuntimeInterpositionController::activate(std::string owner_id, ContextEpoch epoch) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier activation; calls that have already taken their snapshot keep the old
  // one.
  activation_ = Activation{std::move(owner_id), std::move(epoch)};
}

void RuntimeInterpositionController::clear() {
  std::lock_guard lock(mutex_);
  activation_.reset();
}

bool RuntimeInterpositionController::active() const {
  std::lock_guard lock(mutex_);
  return activation_.has_value();
}

void RuntimeInterpositionController::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
  std::lock_guard lock(mutex_);
  // The previous runtime ends up in the parameter, so it is released when the function returns,
  // after the lock is gone.
  hooks_.swap(runtime);
}

std::shared_ptr<HookRuntime> RuntimeInterpositionController::hook_runtime() const {
  std::lock_guard lock(mutex_);
  return hooks_;
}

ChatCompletion RuntimeInterpositionController::invoke(CompletionParams params,
                                                      std::function<void(const std::string&)> on_chunk) {
  // Blocks until the call ends. The empty InterposedCall has no call key, so every such call
  // dispatches under a new random id, and it has no hook callbacks.
  return run_to_completion(invoke_async(std::move(params), std::move(on_chunk), InterposedCall{}));
}

asio::awaitable<ChatCompletion> RuntimeInterpositionController::invoke_async(
    CompletionParams params, std::function<void(const std::string&)> on_chunk, InterposedCall call,
    std::function<asio::awaitable<void>(HookPhase, json)> run_hooks, std::function<bool(HookPhase)> watches) {
  // A snapshot: activate(), clear() and set_hook_runtime() on other threads affect later calls,
  // and no lock is held while stores, hooks or the provider run.
  std::optional<Activation> activation;
  std::shared_ptr<HookRuntime> hooks;
  {
    std::lock_guard lock(mutex_);
    activation = activation_;
    hooks = hooks_;
  }
  // Checked on the snapshot, so a clear() racing with this call either fails it here or lets it
  // run on the epoch it saw.
  if (!activation) {
    throw std::logic_error("vantorel: the RuntimeInterpositionController has no active context epoch; "
                           "call activate(owner_id, epoch) before the model call");
  }
  // The call streams only when a chunk callback was given.
  const bool stream = static_cast<bool>(on_chunk);
  const RuntimeTurnAssembler assembler(*context_store_, max_input_tokens_, requirements_);
  CompletionRequest request;
  request.params = std::move(params);
  request.stream = stream;
  request.on_chunk = std::move(on_chunk);
  // Assembly reads the context store: off this coroutine's thread, as every store call here.
  auto assembling = dispatcher_.store_calls().run(
      [&] { return assembler.assemble(activation->owner_id, activation->epoch, std::move(request)); });
  // The receipt's id goes into keyed dispatch ids, tying them to this exact assembled context.
  auto [assembled, receipt] = co_await std::move(assembling);

  auto watching = [&](HookPhase phase) {
    // An installed hook runtime takes precedence. Otherwise a phase is watched only when both
    // callbacks are set and watches() says so.
    if (hooks) return hooks->watches(phase);
    return run_hooks && watches && watches(phase);
  };
  auto raise = [&](HookPhase phase, json data) -> asio::awaitable<void> {
    if (hooks) return enforce(hooks, hook_event(phase, call, activation->owner_id, std::move(data)), call.cancel_token);
    // Reached only when watching() found run_hooks set, because both lambdas make the same choice
    // on hooks.
    return run_hooks(phase, std::move(data));
  };

  if (watching(HookPhase::BeforeProviderRequest)) {
    auto before = raise(HookPhase::BeforeProviderRequest,
                        graph::detail::provider_request_event(call.node, assembled.params));
    co_await std::move(before);
  }

  ChatCompletion reply;
  if (call.call_key.empty()) {
    // With no call key, nothing ties this dispatch to an earlier one, so a resumed run sends the
    // request again.
    auto dispatching = dispatcher_.dispatch_async("dispatch:" + graph::Checkpoint::generate_id(), receipt,
                                                  std::move(assembled));
    reply = co_await std::move(dispatching);
  } else {
    // Walk past attempts that failed (or that the caller reconciled as Failed) to the first one
    // that may be sent; a pending one stops the walk inside the dispatcher.
    unsigned attempt = 1;
    std::string dispatch_id;
    for (;; ++attempt) {
      dispatch_id = keyed_dispatch_id(dispatcher_.provider_binding_identity(), activation->owner_id,
                                      call.call_key, receipt.id(), attempt);
      auto asking = dispatcher_.state_async(dispatch_id);
      // Any state other than Failed ends the walk; for example, if attempt 1 is Failed and attempt
      // 2 is unknown, the call dispatches as attempt 2.
      if (co_await std::move(asking) != ProviderDispatchState::Failed) break;
    }
    auto dispatching = dispatcher_.dispatch_async(std::move(dispatch_id), receipt, std::move(assembled));
    reply = co_await std::move(dispatching);
  }

  if (watching(HookPhase::AfterProviderResponse)) {
    auto after = raise(HookPhase::AfterProviderResponse, graph::detail::provider_response_event(call.node, reply));
    co_await std::move(after);
  }
  co_return reply;
}

// --- strict profile ----------------------------------------------------------------------------

namespace {

// Each null member throws invalid_argument naming what is missing, before any controller is built.
StrictRuntimeProfileConfig checked(StrictRuntimeProfileConfig config) {
  auto missing = [](const char* what) {
    throw std::invalid_argument(std::string("vantorel: StrictRuntimeProfile needs ") + what + ", not None");
  };
  if (!config.provider) missing("a provider");
  if (!config.context_store) missing("a durable context store");
  if (!config.dispatch_store) missing("a durable dispatch receipt store");
  if (!config.hook_runtime) missing("a hook runtime");
  return config;
}

RuntimeContextRequirements profile_requirements(const StrictRuntimeProfileConfig& config) {
  RuntimeContextRequirements requirements;
  requirements.required_artifact_ids = config.required_context_artifact_ids;
  requirements.required_skill_artifact_ids = config.required_skill_artifact_ids;
  return requirements;
}

}  // namespace

StrictRuntimeProfile::StrictRuntimeProfile(StrictRuntimeProfileConfig config) : config_(checked(std::move(config))) {
  // config_ is already checked here, because the member initializer ran checked() first.
  controller_ = std::make_shared<RuntimeInterpositionController>(
      config_.provider, config_.context_store, config_.dispatch_store, config_.provider_binding_identity,
      config_.max_input_tokens, profile_requirements(config_));
  // With a hook runtime set, the controller raises hooks through it and ignores run_hooks
  // callbacks.
  controller_->set_hook_runtime(config_.hook_runtime);
}

void StrictRuntimeProfile::activate(std::string owner_id, ContextEpoch epoch) {
  controller_->activate(std::move(owner_id), std::move(epoch));
}

void StrictRuntimeProfile::clear() { controller_->clear(); }

bool StrictRuntimeProfile::active() const { return controller_->active(); }

void StrictRuntimeProfile::attach(graph::GraphEngine& engine) const {
  engine.set_hook_runtime(config_.hook_runtime);
  // The engine and the profile share one controller, so activate() and clear() on the profile
  // reach the engine's calls.
  engine.set_runtime_interposition(controller_);
}

}  // namespace vantorel
