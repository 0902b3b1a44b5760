#pragma once
// A durable dispatch receipt store in one SQLite file, shared safely by several store objects
// and several processes. The state machine and answers are those of dispatch_receipt_store.hpp.
//
// Layout 2 (tables prefixed `vantorel_dispatch_`): a meta table with the schema format and
// version, one row per dispatch holding its receipt and, once settled, its outcome and the reply
// kept with it, and a second copy of the dispatch ids, kept by a trigger in the file so that a
// process of the layout-1 release still persisting to an upgraded file protects its dispatches
// too. The file is created readable and writable by its owner only. Every persist and settle is
// one transaction (WAL, synchronous=FULL, BEGIN IMMEDIATE). Opening a file of layout 1 (no kept
// replies) upgrades it in the opening transaction; the checks that may refuse a file (tables,
// columns, schema record) read it before any of its settings is changed.
//
// Every read checks the row against the receipt and outcome stored in it (and the kept reply
// against the outcome's digest), and a dispatch whose id is journaled but whose row cannot be
// found is reported: a damaged row is ContextStoreCorruptError naming the dispatch, never a
// Missing dispatch or another state.
//
// Thread-safety: every operation may be called from any thread. Errors: ContextStoreError and
// ContextStoreCorruptError as for SQLiteContextStore.

#include <memory>
#include <string>

#include "vantorel/runtime_context/dispatch_receipt_store.hpp"

namespace vantorel {

class SQLiteProviderDispatchReceiptStore final : public DurableProviderDispatchReceiptStore {
 public:
  explicit SQLiteProviderDispatchReceiptStore(std::string database_path);
  ~SQLiteProviderDispatchReceiptStore() override;

  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchReceiptPutResult persist_receipt(std::string_view binding,
                                                   const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchState state(std::string_view dispatch_id) override;
  ProviderDispatchState state_of(std::string_view binding, std::string_view dispatch_id) override;
  ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                          const ProviderDispatchOutcomeReceipt& outcome) override;
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view dispatch_receipt_id) override;
  ProviderDispatchOutcomePutResult settle_with_reply(std::string_view dispatch_id,
                                                     const ProviderDispatchOutcomeReceipt& outcome,
                                                     std::string_view reply) override;
  std::optional<std::string> reply(std::string_view dispatch_id, std::string_view dispatch_receipt_id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
