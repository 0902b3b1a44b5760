#pragma once
// Dispatch receipt stores: the journal of provider dispatches.
//
// Each dispatch id moves through one state machine:
//   Missing --persist--> AdmittedPending --settle--> Succeeded | Failed | ReconciliationRequired
// and a settled dispatch never changes again. Both steps are idempotent: persisting or settling
// the very same receipt again answers AlreadyPresent; a different receipt under a dispatch id
// that is already taken answers Conflict and changes nothing; settling a dispatch that was
// never persisted answers MissingDispatch, and so does an outcome that names another dispatch
// receipt than the one persisted.
//
// A dispatch that succeeded may be settled together with its reply (settle_with_reply), which
// the journal then keeps beside the outcome, written in the same step: a later run of the same
// dispatch gets the reply back (reply()) instead of calling the provider again.
//
// Text arguments: `binding` is a provider binding identity (persist_receipt, state_of); the
// first text of settle(), settle_with_reply(), outcome() and reply() is the dispatch id; the
// second text of outcome() and reply() is the dispatch receipt id the caller expects, or empty
// for whichever was persisted.
//
// A durable store that cannot vouch for what it holds of a dispatch (a row that no longer
// matches what was written) throws ContextStoreCorruptError naming it; it never answers as if
// the dispatch were missing or in another state.
//
// Thread-safety: the engine's stores are safe for concurrent use from any number of threads.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vantorel/runtime_context/dispatch_receipts.hpp"
#include "vantorel/runtime_context/runtime_enums.hpp"

namespace vantorel {

class ProviderDispatchReceiptStore {
 public:
  virtual ~ProviderDispatchReceiptStore();
  virtual ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) = 0;
  // Persists a receipt made for `binding`. This default ignores the binding.
  virtual ProviderDispatchReceiptPutResult persist_receipt(std::string_view binding,
                                                           const ProviderDispatchReceipt& receipt);
  // The state of a dispatch. This default knows no journal and answers Unavailable.
  virtual ProviderDispatchState state(std::string_view dispatch_id);
  // The state of a dispatch made through `binding`. This default answers state(dispatch_id).
  virtual ProviderDispatchState state_of(std::string_view binding, std::string_view dispatch_id);
};

class ProviderDispatchOutcomeStore {
 public:
  virtual ~ProviderDispatchOutcomeStore();
  virtual ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                                  const ProviderDispatchOutcomeReceipt& outcome) = 0;
  virtual std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                                std::string_view dispatch_receipt_id) = 0;
  // Settles a Succeeded `outcome` and keeps `reply` (a dispatch_reply_text whose digest is the
  // outcome's response digest) with it. This default keeps no reply and answers settle().
  virtual ProviderDispatchOutcomePutResult settle_with_reply(std::string_view dispatch_id,
                                                             const ProviderDispatchOutcomeReceipt& outcome,
                                                             std::string_view reply);
  // The reply kept with the outcome of a dispatch; empty when none was kept. This default keeps
  // none.
  virtual std::optional<std::string> reply(std::string_view dispatch_id, std::string_view dispatch_receipt_id);
};

// The base of the stores whose journal outlives the process.
class DurableProviderDispatchReceiptStore : public ProviderDispatchReceiptStore,
                                            public ProviderDispatchOutcomeStore {};

// Keeps the journal in memory for the life of the store.
class InMemoryProviderDispatchReceiptStore final : public ProviderDispatchReceiptStore,
                                                   public ProviderDispatchOutcomeStore {
 public:
  InMemoryProviderDispatchReceiptStore();
  ~InMemoryProviderDispatchReceiptStore() override;

  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
  // Throws ContextRecordError when the receipt was made for another binding.
  ProviderDispatchReceiptPutResult persist_receipt(std::string_view binding,
                                                   const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchState state(std::string_view dispatch_id) override;
  ProviderDispatchState state_of(std::string_view binding, std::string_view dispatch_id) override;
  // Throws ContextRecordError when `dispatch_id` is not the outcome's dispatch id.
  ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                          const ProviderDispatchOutcomeReceipt& outcome) override;
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view dispatch_receipt_id) override;
  ProviderDispatchOutcomePutResult settle_with_reply(std::string_view dispatch_id,
                                                     const ProviderDispatchOutcomeReceipt& outcome,
                                                     std::string_view reply) override;
  std::optional<std::string> reply(std::string_view dispatch_id, std::string_view dispatch_receipt_id) override;

 private:
  struct Entry {
    ProviderDispatchReceipt receipt;
    std::optional<ProviderDispatchOutcomeReceipt> outcome;
    std::optional<std::string> reply;
  };
  ProviderDispatchOutcomePutResult settle_entry(std::string_view dispatch_id,
                                                const ProviderDispatchOutcomeReceipt& outcome,
                                                std::optional<std::string> reply);
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Rules the store implementations share.
namespace dispatch_store_rules {
// Throws ContextRecordError unless `binding` is the receipt's provider binding identity.
void check_binding(std::string_view binding, const ProviderDispatchReceipt& receipt);
// Throws ContextRecordError unless `dispatch_id` is the outcome's dispatch id.
void check_settle(std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome);
// The answer to settling `outcome` on a dispatch whose persisted receipt has `receipt_id` and
// that holds `settled` (when settled already); Stored means: write it.
ProviderDispatchOutcomePutResult settle_result(const ProviderDispatchOutcomeReceipt& outcome,
                                               std::string_view receipt_id,
                                               const std::optional<std::string>& settled_text);
// Throws ContextRecordError unless `outcome` is Succeeded and `reply` is a kept reply whose
// digest is the outcome's response digest.
void check_reply(const ProviderDispatchOutcomeReceipt& outcome, std::string_view reply);
}  // namespace dispatch_store_rules

}  // namespace vantorel
