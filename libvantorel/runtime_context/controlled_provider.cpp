/*
 * Puts a dispatch journal in front of a model provider, so a dispatch id that was already admitted
 * is not sent to the provider again by this code. dispatch_async first asks the receipt store for
 * the dispatch's state: a settled success is answered from a kept reply, a failure or a pending
 * admission stops the call, and only a missing or unavailable entry goes on. It then persists a
 * dispatch receipt before calling the provider, and afterwards settles a Failed or Succeeded
 * outcome, with the reply text on success. Successful replies are also remembered in a bounded
 * in-process map. dispatch wraps the coroutine for synchronous callers.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/runtime_context/controlled_dispatch.hpp"

#include "record_codec.hpp"
#include "vantorel/core/store_calls.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/model/provider.hpp"
#include "vantorel/runtime_context/dispatch_reply.hpp"

namespace vantorel {

namespace codec = record_codec;

namespace {

// Replies of dispatches that succeeded, kept in this process for stores that keep no reply of
// their own (a Python store without "settle_with_reply"); the oldest are forgotten first.
constexpr std::size_t kKeptReplies = 1024;

// A store's answer outside its enumeration: a store the engine cannot understand stops the
// dispatch before the provider can be reached.
[[noreturn]] void unknown_answer(const std::string& dispatch_id, const char* operation, const char* type, int value) {
  throw ContextStoreError("vantorel: the dispatch receipt store answered " + std::to_string(value) + " to " +
                          operation + " of dispatch \"" + dispatch_id + "\", which is no " + type +
                          " member; the dispatch was not sent. Fix the store to answer a member");
}

// Builds an outcome tied both to the dispatch id and to this receipt's id, so it names the exact
// request form that was journaled.
ProviderDispatchOutcomeReceipt outcome_of(const ProviderDispatchReceipt& receipt,
                                          ProviderDispatchState state, std::string digest,
                                          std::string error) {
  ProviderDispatchOutcomeReceiptData data;
  data.dispatch_id = receipt.dispatch_id();
  data.dispatch_receipt_id = receipt.id();
  data.state = state;
  data.response_digest = std::move(digest);
  data.error = std::move(error);
  return ProviderDispatchOutcomeReceipt::create(std::move(data));
}

[[noreturn]] void needs_reconciliation(const std::string& dispatch_id, ProviderDispatchState state) {
  throw DispatchReconciliationRequired(
      "vantorel: dispatch \"" + dispatch_id + "\" is " + std::string(to_string(state)) +
      ": it was admitted but its outcome was never recorded, so the provider may already have "
      "received it; it is not sent again. Settle it in the dispatch receipt store (Failed to "
      "allow a new attempt) after checking with the provider");
}

// Turns the captured provider failure into the outcome's error text. An empty what() is replaced
// by a generic message, so the recorded error is never empty.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what()[0] != '\0' ? std::string(e.what()) : std::string("provider call failed");
  } catch (...) {
    return "provider call failed with a non-standard exception";
  }
}

}  // namespace

// outcomes_ is the same store object viewed as an outcome store through dynamic_cast. It does not
// own the object and stays valid while receipts_ holds it.
ControlledProvider::ControlledProvider(std::shared_ptr<Provider> provider,
                                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                                       std::string provider_binding_identity)
    : provider_(std::move(provider)),
      receipts_(std::move(receipts)),
      outcomes_(dynamic_cast<ProviderDispatchOutcomeStore*>(receipts_.get())),
      identity_(std::move(provider_binding_identity)),
      store_calls_(std::make_unique<StoreCalls>()) {
  if (!provider_) throw std::invalid_argument("vantorel: ControlledProvider needs a provider, not None");
  if (!receipts_) {
    throw std::invalid_argument("vantorel: ControlledProvider needs a dispatch receipt store, not None");
  }
  // A receipt store that cannot also settle outcomes is refused at construction, since every
  // dispatch that reaches the provider ends by settling one.
  if (outcomes_ == nullptr) {
    throw std::invalid_argument(
        "vantorel: the dispatch receipt store cannot settle outcomes; use an "
        "InMemoryProviderDispatchReceiptStore, an SQLiteProviderDispatchReceiptStore or a "
        "DurableProviderDispatchReceiptStore subclass");
  }
  if (identity_.empty()) {
    throw std::invalid_argument("vantorel: ControlledProvider needs a non-empty provider binding identity");
  }
}

ControlledProvider::~ControlledProvider() = default;

ChatCompletion ControlledProvider::dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                            CompletionRequest request) {
  // Blocks until the coroutine finishes. dispatch_async takes the assembly by value, so the
  // coroutine frame owns its own copy.
  return run_to_completion(dispatch_async(std::move(dispatch_id), assembly, std::move(request)));
}

ProviderDispatchState ControlledProvider::state(const std::string& dispatch_id) const {
  return receipts_->state_of(identity_, dispatch_id);
}

asio::awaitable<ProviderDispatchState> ControlledProvider::state_async(std::string dispatch_id) const {
  // dispatch_id is a by-value coroutine parameter that lives in the coroutine frame, so the
  // lambda's reference to it stays valid across the co_await.
  auto asking = store_calls_->run([&] { return receipts_->state_of(identity_, dispatch_id); });
  co_return co_await std::move(asking);
}

std::optional<ChatCompletion> ControlledProvider::kept_reply(const std::string& dispatch_id,
                                                             const std::string& receipt_id) const {
  // The outcome first: it names the receipt, so a store whose reply() looks at the dispatch id
  // alone still serves only the request that was journaled.
  const std::optional<ProviderDispatchOutcomeReceipt> outcome = outcomes_->outcome(dispatch_id, receipt_id);
  // With no outcome, nothing vouches for a reply, so none is served even if text is kept.
  if (!outcome) return std::nullopt;
  std::optional<std::string> text = outcomes_->reply(dispatch_id, receipt_id);
  // An outcome without kept text returns nothing rather than failing. The caller then tries the
  // other receipt form and the in-process map.
  if (!text) return std::nullopt;
  // The reply is served only as the outcome vouches for it, whatever store kept it.
  try {
    ChatCompletion reply = parse_dispatch_reply(*text);
    // Kept text that does not parse, whose outcome is not Succeeded, or whose digest differs from
    // the outcome's reaches the throw below instead of being served.
    if (outcome->state() == ProviderDispatchState::Succeeded &&
        outcome->response_digest() == dispatch_response_digest(reply)) {
      return reply;
    }
  } catch (const ContextRecordError&) {
    // Reported below: the kept text is not a reply.
  }
  throw ContextStoreCorruptError("vantorel: the dispatch receipt store keeps a reply for dispatch \"" + dispatch_id +
                                 "\" that its Succeeded outcome does not vouch for; it is not served and the "
                                 "dispatch is not sent again. Check the store");
}

asio::awaitable<ChatCompletion> ControlledProvider::dispatch_async(std::string dispatch_id,
                                                                   ContextAssemblyReceipt assembly,
                                                                   CompletionRequest request) {
  ProviderDispatchReceiptData data;
  data.dispatch_id = dispatch_id;
  data.provider_binding_identity = identity_;
  data.assembly_receipt_id = assembly.id();
  data.normalized_request_digest = normalized_request_digest(request.params);
  data.model = request.params.model;
  data.streamed = false;
  // The whole form names the request in every lookup: the streamed and whole forms of one
  // request are one dispatch, answered from its one reply, whichever form was journaled.
  const ProviderDispatchReceipt whole = ProviderDispatchReceipt::create(data);
  data.streamed = true;
  const ProviderDispatchReceipt streamed = ProviderDispatchReceipt::create(std::move(data));
  // The form that matches request.stream is the one persisted and settled. The other form is built
  // only for lookups.
  const ProviderDispatchReceipt& receipt = request.stream ? streamed : whole;
  // The in-process map is keyed by the whole form's id, so a reply remembered for one form is
  // found for the other.
  const RequestKey key{dispatch_id, whole.id()};

  // Every store call runs off this coroutine's thread (vantorel/core/store_calls.hpp).
  auto asking = store_calls_->run([&] { return receipts_->state_of(identity_, dispatch_id); });
  const ProviderDispatchState found = co_await std::move(asking);
  switch (found) {
    // Only these two states let the call go on to admission, and Unavailable is handled exactly
    // like Missing.
    case ProviderDispatchState::Missing:
    case ProviderDispatchState::Unavailable:
      break;
    case ProviderDispatchState::Succeeded: {
      // Served again from the journal, in this process or any later one, without a second call.
      auto fetching = store_calls_->run([&] {
        std::optional<ChatCompletion> kept = kept_reply(dispatch_id, receipt.id());
        // The journaled form may differ from the current request's form, so the other receipt id
        // is tried second.
        if (!kept) kept = kept_reply(dispatch_id, (request.stream ? whole : streamed).id());
        return kept;
      });
      std::optional<ChatCompletion> kept = co_await std::move(fetching);
      // The in-process map is consulted only after the store, and serves replies the store did not
      // keep.
      if (!kept) kept = remembered(key);
      if (kept) co_return std::move(*kept);
      throw DispatchAlreadySettled("vantorel: dispatch \"" + dispatch_id +
                                   "\" already succeeded and is not sent again; its reply was not kept "
                                   "(the dispatch receipt store keeps none, or the dispatch was settled by hand "
                                   "or for another request). Use a new dispatch id for a new call");
    }
    case ProviderDispatchState::Failed:
      throw DispatchAlreadySettled("vantorel: dispatch \"" + dispatch_id +
                                   "\" already failed and its journal entry is final; use a new "
                                   "dispatch id to try again");
    case ProviderDispatchState::AdmittedPending:
    case ProviderDispatchState::ReconciliationRequired:
      // needs_reconciliation is [[noreturn]], so these cases never fall into default.
      needs_reconciliation(dispatch_id, found);
    // Catches values outside the enumeration, such as an integer cast into it.
    default:
      unknown_answer(dispatch_id, "the state", "ProviderDispatchState", static_cast<int>(found));
  }

  // The receipt is durable before the provider can be reached.
  auto persisting = store_calls_->run([&] { return receipts_->persist_receipt(identity_, receipt); });
  const ProviderDispatchReceiptPutResult persisted = co_await std::move(persisting);
  switch (persisted) {
    case ProviderDispatchReceiptPutResult::Stored:
      break;
    case ProviderDispatchReceiptPutResult::AlreadyPresent:
      // Admitted by someone else meanwhile (or by a store that cannot tell states).
      needs_reconciliation(dispatch_id, ProviderDispatchState::AdmittedPending);
    // Conflict means this dispatch id is journaled with a different receipt, that is, for a
    // different request.
    case ProviderDispatchReceiptPutResult::Conflict:
      throw ContextRecordError("vantorel: dispatch id \"" + dispatch_id +
                               "\" is already journaled for another request; use a new dispatch id");
    default:
      unknown_answer(dispatch_id, "persisting the receipt", "ProviderDispatchReceiptPutResult",
                     static_cast<int>(persisted));
  }

  // The failure is captured instead of handled in place because co_await is not allowed inside a
  // catch handler, and the outcome must be settled, which is awaited below, before the exception
  // is rethrown.
  std::exception_ptr failure;
  ChatCompletion reply;
  try {
    // The chunk callback is forwarded only for streamed requests. A whole request gets an empty
    // ChunkCallback.
    auto call = provider_->invoke(request.params, request.stream ? request.on_chunk : ChunkCallback{});
    reply = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  // A reply is settled together with its text, in one step of the journal: a process killed
  // after it finds the reply there and does not call the provider again.
  const std::string reply_text = failure ? std::string() : dispatch_reply_text(reply);
  const ProviderDispatchOutcomeReceipt outcome =
      failure ? outcome_of(receipt, ProviderDispatchState::Failed, "", error_text(failure))
              : outcome_of(receipt, ProviderDispatchState::Succeeded, dispatch_response_digest(reply), "");
  auto settling = store_calls_->run([&] {
    return failure ? outcomes_->settle(dispatch_id, outcome) : outcomes_->settle_with_reply(dispatch_id, outcome, reply_text);
  });
  const ProviderDispatchOutcomePutResult settled = co_await std::move(settling);
  // On failure, the provider's own exception is rethrown whatever the settle call answered, so the
  // switch below applies only to successes.
  if (failure) std::rethrow_exception(failure);
  switch (settled) {
    case ProviderDispatchOutcomePutResult::Stored:
    case ProviderDispatchOutcomePutResult::AlreadyPresent:
      break;
    case ProviderDispatchOutcomePutResult::Conflict:
    // Both answers mean the journal no longer matches the receipt persisted above. The reply is
    // then neither returned nor remembered.
    case ProviderDispatchOutcomePutResult::MissingDispatch:
      throw ContextStoreError("vantorel: dispatch \"" + dispatch_id + "\" returned a reply but its outcome could not be "
                              "recorded (" + std::string(settled == ProviderDispatchOutcomePutResult::Conflict ? "Conflict" : "MissingDispatch") +
                              "); the journal was changed by someone else while the call ran");
    default:
      throw ContextStoreError("vantorel: dispatch \"" + dispatch_id + "\" returned a reply but the dispatch receipt "
                              "store answered " + std::to_string(static_cast<int>(settled)) +
                              " to settling it, which is no ProviderDispatchOutcomePutResult member; the outcome "
                              "may not be recorded. Fix the store to answer a member");
  }
  // Only successes that the journal accepted reach this line and are remembered.
  remember(key, reply);
  co_return reply;
}

void ControlledProvider::remember(const RequestKey& key, const ChatCompletion& reply) {
  std::lock_guard lock(replies_mutex_);
  // insert_or_assign reports false when the key was already present. The value is replaced, but
  // the key's place in the eviction order is kept.
  if (!replies_.insert_or_assign(key, reply).second) return;
  reply_order_.push_back(key);
  // Eviction is oldest first: the 1025th distinct key pushes out the first one remembered.
  if (reply_order_.size() > kKeptReplies) {
    replies_.erase(reply_order_.front());
    reply_order_.pop_front();
  }
}

std::optional<ChatCompletion> ControlledProvider::remembered(const RequestKey& key) const {
  std::lock_guard lock(replies_mutex_);
  auto it = replies_.find(key);
  // Returns a copy made under the lock, so the caller keeps no reference into the map.
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantorel
