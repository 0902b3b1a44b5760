#include "vantorel/sqlite/sqlite_dispatch_receipt_store.hpp"

#include <mutex>

#include "runtime_context_db.hpp"
#include "vantorel/runtime_context/errors.hpp"

namespace vantorel {

using sqlite::Database;
using sqlite::Transaction;

namespace {

constexpr int kSchemaVersion = 1;

sqlite::Layout dispatch_layout() {
  sqlite::Layout layout;
  layout.meta_table = "vantorel_dispatch_meta";
  layout.table_names = "'vantorel_dispatch_meta', 'vantorel_dispatch_receipts'";
  layout.create_sql =
      "CREATE TABLE IF NOT EXISTS vantorel_dispatch_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) "
      "WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS vantorel_dispatch_receipts (dispatch_id TEXT PRIMARY KEY, "
      "binding TEXT NOT NULL, receipt_id TEXT NOT NULL, receipt TEXT NOT NULL, outcome_state INTEGER, "
      "outcome TEXT) WITHOUT ROWID;";
  layout.format = "vantorel-dispatch-receipts";
  layout.version = kSchemaVersion;
  return layout;
}

}  // namespace

struct SQLiteProviderDispatchReceiptStore::Impl {
  explicit Impl(const std::string& path)
      : db(sqlite::open_runtime_database(path, dispatch_layout(), sqlite::kDispatchErrors)) {}

  struct Row {
    std::string binding;
    std::string receipt_id;
    std::string receipt;
    std::optional<ProviderDispatchState> state;
    std::optional<std::string> outcome;
  };

  std::optional<Row> row_locked(std::string_view dispatch_id) {
    auto rows = db->prepare(
        "SELECT binding, receipt_id, receipt, outcome_state, outcome IS NULL, outcome "
        "FROM vantorel_dispatch_receipts WHERE dispatch_id = ?");
    rows.bind(1, dispatch_id);
    if (!rows.step()) return std::nullopt;
    Row row{rows.text(0), rows.text(1), rows.text(2), std::nullopt, std::nullopt};
    if (rows.integer(4) == 0) {
      row.state = static_cast<ProviderDispatchState>(rows.integer(3));
      row.outcome = rows.text(5);
    }
    return row;
  }

  ProviderDispatchState state_locked(std::string_view dispatch_id, const std::string* binding) {
    std::optional<Row> row = row_locked(dispatch_id);
    if (!row || (binding && row->binding != *binding)) return ProviderDispatchState::Missing;
    return row->state.value_or(ProviderDispatchState::AdmittedPending);
  }

  std::mutex mutex;
  std::unique_ptr<Database> db;
};

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path)
    : impl_(std::make_unique<Impl>(database_path)) {}

SQLiteProviderDispatchReceiptStore::~SQLiteProviderDispatchReceiptStore() = default;

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
  std::lock_guard lock(impl_->mutex);
  Database& db = *impl_->db;
  Transaction txn(db, true);
  if (std::optional<Impl::Row> row = impl_->row_locked(receipt.dispatch_id())) {
    return row->receipt_id == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                           : ProviderDispatchReceiptPutResult::Conflict;
  }
  db.prepare(
        "INSERT INTO vantorel_dispatch_receipts (dispatch_id, binding, receipt_id, receipt) VALUES (?, ?, ?, ?)")
      .bind(1, receipt.dispatch_id())
      .bind(2, receipt.provider_binding_identity())
      .bind(3, receipt.id())
      .bind(4, receipt.canonical_text())
      .run();
  txn.commit();
  return ProviderDispatchReceiptPutResult::Stored;
}

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist_receipt(
    std::string_view binding, const ProviderDispatchReceipt& receipt) {
  dispatch_store_rules::check_binding(binding, receipt);
  return persist(receipt);
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
  std::lock_guard lock(impl_->mutex);
  return impl_->state_locked(dispatch_id, nullptr);
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state_of(std::string_view binding,
                                                                   std::string_view dispatch_id) {
  const std::string owner(binding);
  std::lock_guard lock(impl_->mutex);
  return impl_->state_locked(dispatch_id, &owner);
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
  dispatch_store_rules::check_settle(dispatch_id, outcome);
  std::lock_guard lock(impl_->mutex);
  Database& db = *impl_->db;
  Transaction txn(db, true);
  std::optional<Impl::Row> row = impl_->row_locked(dispatch_id);
  if (!row) return ProviderDispatchOutcomePutResult::MissingDispatch;
  const auto result = dispatch_store_rules::settle_result(outcome, row->receipt_id, row->outcome);
  if (result != ProviderDispatchOutcomePutResult::Stored) return result;
  db.prepare("UPDATE vantorel_dispatch_receipts SET outcome_state = ?, outcome = ? WHERE dispatch_id = ?")
      .bind(1, static_cast<std::int64_t>(outcome.state()))
      .bind(2, outcome.canonical_text())
      .bind(3, dispatch_id)
      .run();
  txn.commit();
  return result;
}

std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
  std::optional<Impl::Row> row;
  {
    std::lock_guard lock(impl_->mutex);
    row = impl_->row_locked(dispatch_id);
  }
  if (!row || !row->outcome) return std::nullopt;
  if (!dispatch_receipt_id.empty() && row->receipt_id != dispatch_receipt_id) return std::nullopt;
  try {
    ProviderDispatchOutcomeReceipt outcome = ProviderDispatchOutcomeReceipt::parse(*row->outcome);
    if (outcome.dispatch_id() == dispatch_id && outcome.state() == *row->state) return outcome;
  } catch (const ContextRecordError&) {
    // Reported below as a corrupt store: the stored text is not a valid outcome.
  }
  throw ContextStoreCorruptError("vantorel: dispatch receipt database " + impl_->db->label() +
                                 " holds an outcome for dispatch " + std::string(dispatch_id) +
                                 " that is not that dispatch's");
}

}  // namespace vantorel
