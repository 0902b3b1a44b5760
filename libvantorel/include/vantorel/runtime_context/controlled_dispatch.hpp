#pragma once
// Receipt-journaled provider dispatch. The controller that routes a run's model turns through
// it lives with the run loop, in vantorel/graph/runtime_interposition.hpp.
//
// Journal protocol of one dispatch (ControlledProvider):
//   1. the dispatch receipt is persisted (AdmittedPending) before the provider is called;
//   2. the provider is called;
//   3. the outcome (Succeeded with the reply's digest, or Failed with the error) settles it; a
//      reply is settled together with its text (settle_with_reply), in one step.
// A dispatch id found Succeeded is not sent again: the reply the journal kept for the same
// request is returned, in this process or any later one, whether the request is sent streamed
// or whole; a store that keeps no reply is served from the replies this object made for the
// same request, and otherwise (another request, or no reply kept) DispatchAlreadySettled is
// thrown. A dispatch found
// AdmittedPending or ReconciliationRequired may have reached the provider (a crash between
// steps 1 and 3): it is never re-sent on a guess, and DispatchReconciliationRequired is thrown
// until the caller settles it in the store.
//
// A store answer outside its enumeration stops the dispatch with ContextStoreError before the
// provider is called.
//
// Thread-safety: a ControlledProvider may be used from several threads at once. No lock of theirs
// is held while a store, provider, hook or chunk callback is called, so those may call back
// into Python on any thread. The asynchronous forms call the stores on a thread of their own,
// never on the awaiting coroutine's (vantorel/core/store_calls.hpp). Ownership: each holds its collaborators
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
#include <utility>
#include <vector>

#include "vantorel/model/llm_types.hpp"
#include "vantorel/runtime_context/context_epoch.hpp"
#include "vantorel/runtime_context/context_store.hpp"
#include "vantorel/runtime_context/dispatch_receipt_store.hpp"
#include "vantorel/runtime_context/turn_assembler.hpp"

namespace vantorel {

class Provider;
class StoreCalls;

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
  // A dispatch id with the id of its request's whole-form receipt: a reply made for one request
  // never answers another request sent under the same dispatch id.
  using RequestKey = std::pair<std::string, std::string>;
  void remember(const RequestKey& key, const ChatCompletion& reply);
  std::optional<ChatCompletion> remembered(const RequestKey& key) const;

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<ProviderDispatchReceiptStore> receipts_;
  ProviderDispatchOutcomeStore* outcomes_;  // the same object as receipts_
  std::string identity_;
  mutable std::mutex replies_mutex_;  // guards the two members below; never held across a call
  std::map<RequestKey, ChatCompletion> replies_;
  std::deque<RequestKey> reply_order_;  // oldest first, bounds replies_
  std::unique_ptr<StoreCalls> store_calls_;
};

}  // namespace vantorel
