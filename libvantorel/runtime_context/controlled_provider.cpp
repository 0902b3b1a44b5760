#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/runtime_context/controlled_dispatch.hpp"

#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/model/provider.hpp"
#include "record_codec.hpp"

namespace vantorel {

namespace codec = record_codec;

namespace {

// Replies kept for dispatch ids that succeeded, so a repeated dispatch is answered without a
// second paid call; the oldest are forgotten first.
constexpr std::size_t kKeptReplies = 1024;

std::string response_digest(const ChatCompletion& reply) {
  json body = json::object();
  body["message"] = codec::message_to_json(reply.message);
  body["stop_reason"] = reply.stop_reason;
  return codec::content_address(canonical_json(body));
}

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

ControlledProvider::ControlledProvider(std::shared_ptr<Provider> provider,
                                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                                       std::string provider_binding_identity)
    : provider_(std::move(provider)),
      receipts_(std::move(receipts)),
      outcomes_(dynamic_cast<ProviderDispatchOutcomeStore*>(receipts_.get())),
      identity_(std::move(provider_binding_identity)) {
  if (!provider_) throw std::invalid_argument("vantorel: ControlledProvider needs a provider, not None");
  if (!receipts_) {
    throw std::invalid_argument("vantorel: ControlledProvider needs a dispatch receipt store, not None");
  }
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

ChatCompletion ControlledProvider::dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                            CompletionRequest request) {
  return run_to_completion(dispatch_async(std::move(dispatch_id), assembly, std::move(request)));
}

ProviderDispatchState ControlledProvider::state(const std::string& dispatch_id) const {
  return receipts_->state_of(identity_, dispatch_id);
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
  data.streamed = request.stream;
  const ProviderDispatchReceipt receipt = ProviderDispatchReceipt::create(std::move(data));

  const ProviderDispatchState found = receipts_->state_of(identity_, dispatch_id);
  switch (found) {
    case ProviderDispatchState::Succeeded:
      if (auto reply = remembered(dispatch_id)) co_return std::move(*reply);
      throw DispatchAlreadySettled("vantorel: dispatch \"" + dispatch_id +
                                   "\" already succeeded and is not sent again; its reply is not "
                                   "kept by this ControlledProvider. Use a new dispatch id for a new call");
    case ProviderDispatchState::Failed:
      throw DispatchAlreadySettled("vantorel: dispatch \"" + dispatch_id +
                                   "\" already failed and its journal entry is final; use a new "
                                   "dispatch id to try again");
    case ProviderDispatchState::AdmittedPending:
    case ProviderDispatchState::ReconciliationRequired:
      needs_reconciliation(dispatch_id, found);
    default:
      break;
  }

  // The receipt is durable before the provider can be reached.
  switch (receipts_->persist_receipt(identity_, receipt)) {
    case ProviderDispatchReceiptPutResult::Stored:
      break;
    case ProviderDispatchReceiptPutResult::AlreadyPresent:
      // Admitted by someone else meanwhile (or by a store that cannot tell states).
      needs_reconciliation(dispatch_id, ProviderDispatchState::AdmittedPending);
    case ProviderDispatchReceiptPutResult::Conflict:
      throw ContextRecordError("vantorel: dispatch id \"" + dispatch_id +
                               "\" is already journaled for another request; use a new dispatch id");
  }

  std::exception_ptr failure;
  ChatCompletion reply;
  try {
    auto call = provider_->invoke(request.params, request.stream ? request.on_chunk : ChunkCallback{});
    reply = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  const ProviderDispatchOutcomeReceipt outcome =
      failure ? outcome_of(receipt, ProviderDispatchState::Failed, "", error_text(failure))
              : outcome_of(receipt, ProviderDispatchState::Succeeded, response_digest(reply), "");
  const ProviderDispatchOutcomePutResult settled = outcomes_->settle(dispatch_id, outcome);
  if (failure) std::rethrow_exception(failure);
  if (settled != ProviderDispatchOutcomePutResult::Stored &&
      settled != ProviderDispatchOutcomePutResult::AlreadyPresent) {
    throw ContextStoreError("vantorel: dispatch \"" + dispatch_id + "\" returned a reply but its outcome could not be "
                            "recorded (" + std::string(settled == ProviderDispatchOutcomePutResult::Conflict ? "Conflict" : "MissingDispatch") +
                            "); the journal was changed by someone else while the call ran");
  }
  remember(dispatch_id, reply);
  co_return reply;
}

void ControlledProvider::remember(const std::string& dispatch_id, const ChatCompletion& reply) {
  std::lock_guard lock(replies_mutex_);
  if (!replies_.insert_or_assign(dispatch_id, reply).second) return;
  reply_order_.push_back(dispatch_id);
  if (reply_order_.size() > kKeptReplies) {
    replies_.erase(reply_order_.front());
    reply_order_.pop_front();
  }
}

std::optional<ChatCompletion> ControlledProvider::remembered(const std::string& dispatch_id) const {
  std::lock_guard lock(replies_mutex_);
  auto it = replies_.find(dispatch_id);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantorel
