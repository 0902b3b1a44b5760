/*
 * Stores provider dispatch receipts and the outcomes that settle them, keyed by dispatch id. The
 * base classes supply fallbacks: persist_receipt and settle_with_reply drop their extra argument
 * and forward to persist and settle, state reports Unavailable and reply returns nothing. The
 * in-memory store keeps one Entry per dispatch id under one mutex, holding the receipt, an
 * optional outcome and an optional kept reply. A receipt must be persisted before its dispatch can
 * be settled, and the first stored outcome stays, later ones reporting AlreadyPresent or Conflict.
 * The dispatch_store_rules checks run before any lock is taken and throw through codec::reject.
 */
#include "vantorel/runtime_context/dispatch_receipt_store.hpp"

#include "record_codec.hpp"
#include "vantorel/runtime_context/dispatch_reply.hpp"

namespace vantorel {

namespace codec = record_codec;

namespace {
// Names the request in every rejection, so errors read "vantorel: invalid dispatch receipt store
// request: ...".
constexpr std::string_view kWhat = "dispatch receipt store request";
}

ProviderDispatchReceiptStore::~ProviderDispatchReceiptStore() = default;

// The fallback files the receipt without looking at the binding; a store that checks bindings
// overrides this, as the in-memory store does.
ProviderDispatchReceiptPutResult ProviderDispatchReceiptStore::persist_receipt(
    std::string_view /*binding*/, const ProviderDispatchReceipt& receipt) {
  return persist(receipt);
}

// Fallback for stores that cannot answer: every id, known or not, reports Unavailable.
ProviderDispatchState ProviderDispatchReceiptStore::state(std::string_view /*dispatch_id*/) {
  return ProviderDispatchState::Unavailable;
}

// Drops the binding and answers through state(), so a store that overrides only state() answers
// state_of with no binding check.
ProviderDispatchState ProviderDispatchReceiptStore::state_of(std::string_view /*binding*/,
                                                             std::string_view dispatch_id) {
  return state(dispatch_id);
}

ProviderDispatchOutcomeStore::~ProviderDispatchOutcomeStore() = default;

// The fallback stores only the outcome; the reply text is discarded, and the fallback reply()
// below returns nullopt to match.
ProviderDispatchOutcomePutResult ProviderDispatchOutcomeStore::settle_with_reply(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome, std::string_view /*reply*/) {
  return settle(dispatch_id, outcome);
}

std::optional<std::string> ProviderDispatchOutcomeStore::reply(std::string_view /*dispatch_id*/,
                                                               std::string_view /*dispatch_receipt_id*/) {
  return std::nullopt;
}

namespace dispatch_store_rules {

// Exact byte comparison: a receipt made for one binding can never be filed under another, even one
// differing only in case.
void check_binding(std::string_view binding, const ProviderDispatchReceipt& receipt) {
  if (binding != receipt.provider_binding_identity()) {
    codec::reject(kWhat, "the receipt of dispatch \"" + receipt.dispatch_id() + "\" was made for binding \"" +
                             receipt.provider_binding_identity() + "\", not \"" + std::string(binding) + "\"");
  }
}

// Keeps an outcome from being filed under another dispatch's entry: the id passed must equal the
// one the outcome itself names.
void check_settle(std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
  if (dispatch_id != outcome.dispatch_id()) {
    codec::reject(kWhat, "the outcome settles dispatch \"" + outcome.dispatch_id() + "\", not \"" +
                             std::string(dispatch_id) + "\"");
  }
}

// Pure decision, no store access. The receipt id is checked first, so an outcome naming another
// receipt is MissingDispatch even when the entry is already settled. Example: stored receipt id
// "sha256:B", outcome naming "sha256:A" gives MissingDispatch; matching ids with nothing settled
// give Stored; a settled entry gives AlreadyPresent on equal canonical text, else Conflict.
ProviderDispatchOutcomePutResult settle_result(const ProviderDispatchOutcomeReceipt& outcome,
                                               std::string_view receipt_id,
                                               const std::optional<std::string>& settled_text) {
  if (outcome.dispatch_receipt_id() != receipt_id) return ProviderDispatchOutcomePutResult::MissingDispatch;
  if (!settled_text) return ProviderDispatchOutcomePutResult::Stored;
  return *settled_text == outcome.canonical_text() ? ProviderDispatchOutcomePutResult::AlreadyPresent
                                                   : ProviderDispatchOutcomePutResult::Conflict;
}

// Parsing the reply throws on a malformed or altered text. The digest is recomputed from message
// and stop reason only, so a reply differing from the one digested only in token usage or
// tool-call signatures still passes.
void check_reply(const ProviderDispatchOutcomeReceipt& outcome, std::string_view reply) {
  if (outcome.state() != ProviderDispatchState::Succeeded) {
    codec::reject(kWhat, "only a Succeeded dispatch keeps a reply; dispatch \"" + outcome.dispatch_id() + "\" is " +
                             std::string(to_string(outcome.state())));
  }
  if (dispatch_response_digest(parse_dispatch_reply(reply)) != outcome.response_digest()) {
    codec::reject(kWhat, "the reply kept for dispatch \"" + outcome.dispatch_id() +
                             "\" does not have the outcome's response digest");
  }
}

}  // namespace dispatch_store_rules

InMemoryProviderDispatchReceiptStore::InMemoryProviderDispatchReceiptStore() = default;
InMemoryProviderDispatchReceiptStore::~InMemoryProviderDispatchReceiptStore() = default;

// try_emplace inserts only when the id is new, and a new entry starts with no outcome or reply. A
// repeated id leaves the stored entry untouched: the same receipt id is AlreadyPresent, a
// different one Conflict.
ProviderDispatchReceiptPutResult InMemoryProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(receipt.dispatch_id(), Entry{receipt, std::nullopt, std::nullopt});
  if (inserted) return ProviderDispatchReceiptPutResult::Stored;
  return it->second.receipt.id() == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                                 : ProviderDispatchReceiptPutResult::Conflict;
}

// The binding check throws before the lock, so a mismatched receipt is never stored.
ProviderDispatchReceiptPutResult InMemoryProviderDispatchReceiptStore::persist_receipt(
    std::string_view binding, const ProviderDispatchReceipt& receipt) {
  dispatch_store_rules::check_binding(binding, receipt);
  return persist(receipt);
}

// Missing when the id was never persisted, AdmittedPending while no outcome is stored, then the
// settled outcome's own state.
ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dispatch_id);
  if (it == entries_.end()) return ProviderDispatchState::Missing;
  return it->second.outcome ? it->second.outcome->state() : ProviderDispatchState::AdmittedPending;
}

// A dispatch filed under another binding reports Missing exactly like an absent one, so a caller
// cannot learn of other bindings' dispatches.
ProviderDispatchState InMemoryProviderDispatchReceiptStore::state_of(std::string_view binding,
                                                                     std::string_view dispatch_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dispatch_id);
  if (it == entries_.end() || it->second.receipt.provider_binding_identity() != binding) {
    return ProviderDispatchState::Missing;
  }
  return it->second.outcome ? it->second.outcome->state() : ProviderDispatchState::AdmittedPending;
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
  dispatch_store_rules::check_settle(dispatch_id, outcome);
  return settle_entry(dispatch_id, outcome, std::nullopt);
}

// Both checks throw before the lock; the reply is copied into an owned string because the view
// need not outlive the call.
ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle_with_reply(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome, std::string_view reply) {
  dispatch_store_rules::check_settle(dispatch_id, outcome);
  dispatch_store_rules::check_reply(outcome, reply);
  return settle_entry(dispatch_id, outcome, std::string(reply));
}

// The lock covers lookup, decision and write together, so two concurrent settles of one dispatch
// cannot both store. The reply is written only on Stored: an AlreadyPresent resend keeps the first
// reply, even if it brings another.
ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle_entry(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome, std::optional<std::string> reply) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dispatch_id);
  if (it == entries_.end()) return ProviderDispatchOutcomePutResult::MissingDispatch;
  std::optional<std::string> settled;
  // Stored outcomes are compared by canonical text, so resending an identical outcome is
  // AlreadyPresent, not Conflict.
  if (it->second.outcome) settled = it->second.outcome->canonical_text();
  const auto result = dispatch_store_rules::settle_result(outcome, it->second.receipt.id(), settled);
  if (result == ProviderDispatchOutcomePutResult::Stored) {
    it->second.outcome = outcome;
    it->second.reply = std::move(reply);
  }
  return result;
}

// An empty dispatch_receipt_id skips the receipt check; a non-empty one must equal the stored
// receipt's id or the outcome is withheld.
std::optional<ProviderDispatchOutcomeReceipt> InMemoryProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dispatch_id);
  if (it == entries_.end() || !it->second.outcome) return std::nullopt;
  if (!dispatch_receipt_id.empty() && it->second.receipt.id() != dispatch_receipt_id) return std::nullopt;
  return it->second.outcome;
}

// Returns nullopt for an unknown id, a receipt id mismatch, an unsettled entry, or an outcome
// stored through settle() without a reply.
std::optional<std::string> InMemoryProviderDispatchReceiptStore::reply(std::string_view dispatch_id,
                                                                       std::string_view dispatch_receipt_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dispatch_id);
  if (it == entries_.end()) return std::nullopt;
  if (!dispatch_receipt_id.empty() && it->second.receipt.id() != dispatch_receipt_id) return std::nullopt;
  return it->second.reply;
}

}  // namespace vantorel
