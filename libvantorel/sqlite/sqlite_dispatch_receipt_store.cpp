#include "vantorel/sqlite/sqlite_dispatch_receipt_store.hpp"

#include <mutex>

#include "runtime_context_db.hpp"
#include "vantorel/core/wait_interrupt.hpp"
#include "vantorel/runtime_context/errors.hpp"

namespace vantorel {

using sqlite::Database;
using sqlite::Transaction;

namespace {

// 2 added the kept reply and the second copy of the dispatch ids.
constexpr int kSchemaVersion = 2;

// A second copy of every dispatch id, written in the same transaction as its row but kept in
// pages of its own. A damaged page or key (a flipped bit in the row's key or in an interior page
// of the table) makes a lookup miss the row silently, and an absent dispatch may be sent; a miss
// is believed only when the copy misses too, so damage to one place is reported instead of read
// as absence. This costs one indexed lookup on a miss and one insert per persist, where checking
// the whole file on open (PRAGMA integrity_check reads every page, and misses most flipped keys
// of a WITHOUT ROWID table anyway) would cost time in proportion to the journal.
//
// The copy is written by a trigger in the file itself, not by this store's statements: a process
// of the release before it that still has the file open persists through its own statements,
// and its dispatches must keep their protection too.
constexpr const char* kCreateIds =
    "CREATE TABLE IF NOT EXISTS vantorel_dispatch_ids (dispatch_id TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TRIGGER IF NOT EXISTS vantorel_dispatch_ids_copy AFTER INSERT ON vantorel_dispatch_receipts "
    "BEGIN INSERT INTO vantorel_dispatch_ids (dispatch_id) VALUES (NEW.dispatch_id); END;";

sqlite::Table receipts_table(bool with_reply) {
  sqlite::Table table{"vantorel_dispatch_receipts",
                      {"dispatch_id", "binding", "receipt_id", "receipt", "outcome_state", "outcome"}};
  if (with_reply) table.columns.push_back("reply");
  return table;
}

const sqlite::Table kMetaTable{"vantorel_dispatch_meta", {"key", "value"}};

sqlite::Layout dispatch_layout() {
  sqlite::Layout layout;
  layout.meta_table = kMetaTable.name;
  layout.tables = {kMetaTable, receipts_table(true), {"vantorel_dispatch_ids", {"dispatch_id"}}};
  layout.create_sql = std::string(
                          "CREATE TABLE IF NOT EXISTS vantorel_dispatch_meta (key TEXT PRIMARY KEY, value TEXT NOT "
                          "NULL) WITHOUT ROWID;"
                          "CREATE TABLE IF NOT EXISTS vantorel_dispatch_receipts (dispatch_id TEXT PRIMARY KEY, "
                          "binding TEXT NOT NULL, receipt_id TEXT NOT NULL, receipt TEXT NOT NULL, outcome_state "
                          "INTEGER, outcome TEXT, reply TEXT) WITHOUT ROWID;") +
                      kCreateIds;
  layout.format = "vantorel-dispatch-receipts";
  layout.version = kSchemaVersion;
  return layout;
}

std::vector<sqlite::EarlierLayout> earlier_layouts() {
  return {{1, {kMetaTable, receipts_table(false)}, [](Database& db) {
             db.exec("ALTER TABLE vantorel_dispatch_receipts ADD COLUMN reply TEXT");
             db.exec(kCreateIds);
             db.exec("INSERT INTO vantorel_dispatch_ids (dispatch_id) SELECT dispatch_id FROM vantorel_dispatch_receipts");
           }}};
}

}  // namespace

struct SQLiteProviderDispatchReceiptStore::Impl {
  explicit Impl(const std::string& path)
      : db(sqlite::open_runtime_database(path, dispatch_layout(), sqlite::kDispatchErrors, earlier_layouts())) {}

  // A row as written: every column was checked against the receipt and outcome it holds.
  struct Row {
    ProviderDispatchReceipt receipt;
    std::optional<ProviderDispatchOutcomeReceipt> outcome;
    std::optional<std::string> reply;
  };

  [[noreturn]] void corrupt(std::string_view dispatch_id, const std::string& what) const {
    throw ContextStoreCorruptError("vantorel: dispatch receipt database " + db->label() + " cannot vouch for dispatch \"" +
                                   std::string(dispatch_id) + "\": " + what +
                                   ". Its journal entry is not trusted and the dispatch is not sent. Restore the "
                                   "file from a backup, or check the dispatch with the provider");
  }

  std::optional<Row> row_locked(std::string_view dispatch_id) {
    auto rows = db->prepare(
        "SELECT binding, receipt_id, receipt, outcome_state, outcome, reply FROM vantorel_dispatch_receipts "
        "WHERE dispatch_id = ?");
    rows.bind(1, dispatch_id);
    if (!rows.step()) {
      auto listed = db->prepare("SELECT 1 FROM vantorel_dispatch_ids WHERE dispatch_id = ?");
      listed.bind(1, dispatch_id);
      if (listed.step()) corrupt(dispatch_id, "it was journaled but its row cannot be found");
      return std::nullopt;
    }
    std::optional<ProviderDispatchReceipt> receipt;
    try {
      receipt = ProviderDispatchReceipt::parse(rows.text(2));
    } catch (const ContextRecordError&) {
      corrupt(dispatch_id, "its stored receipt is not a valid receipt");
    }
    if (receipt->dispatch_id() != dispatch_id || receipt->id() != rows.text(1) ||
        receipt->provider_binding_identity() != rows.text(0)) {
      corrupt(dispatch_id, "its row does not match the receipt stored in it");
    }
    Row row{std::move(*receipt), std::nullopt, std::nullopt};
    if (rows.is_null(3) != rows.is_null(4)) corrupt(dispatch_id, "its row holds a state without an outcome or the reverse");
    if (!rows.is_null(4)) {
      try {
        row.outcome = ProviderDispatchOutcomeReceipt::parse(rows.text(4));
      } catch (const ContextRecordError&) {
        corrupt(dispatch_id, "its stored outcome is not a valid outcome");
      }
      if (row.outcome->dispatch_id() != dispatch_id || row.outcome->dispatch_receipt_id() != row.receipt.id() ||
          rows.integer(3) != static_cast<std::int64_t>(row.outcome->state())) {
        corrupt(dispatch_id, "its row does not match the outcome stored in it");
      }
    }
    if (!rows.is_null(5)) {
      row.reply = rows.text(5);
      if (!row.outcome) corrupt(dispatch_id, "it holds a reply but no outcome");
      try {
        dispatch_store_rules::check_reply(*row.outcome, *row.reply);
      } catch (const ContextRecordError&) {
        corrupt(dispatch_id, "its kept reply does not match its outcome");
      }
    }
    return row;
  }

  // Reads a row in one transaction (row_locked may consult the second copy of the ids, and a
  // dispatch another process persists between the two reads must not look like damage).
  std::optional<Row> read_row(std::string_view dispatch_id) {
    Transaction txn(*db, false);
    std::optional<Row> row = row_locked(dispatch_id);
    txn.commit();
    return row;
  }

  ProviderDispatchState state_locked(std::string_view dispatch_id, const std::string* binding) {
    std::optional<Row> row = read_row(dispatch_id);
    if (!row || (binding && row->receipt.provider_binding_identity() != *binding)) {
      return ProviderDispatchState::Missing;
    }
    return row->outcome ? row->outcome->state() : ProviderDispatchState::AdmittedPending;
  }

  ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome,
                                          const std::optional<std::string_view>& reply) {
    const auto lock = lock_interruptibly(mutex);
    Transaction txn(*db, true);
    std::optional<Row> row = row_locked(dispatch_id);
    if (!row) return ProviderDispatchOutcomePutResult::MissingDispatch;
    std::optional<std::string> settled;
    if (row->outcome) settled = row->outcome->canonical_text();
    const auto result = dispatch_store_rules::settle_result(outcome, row->receipt.id(), settled);
    if (result != ProviderDispatchOutcomePutResult::Stored) return result;
    auto update = db->prepare(
        "UPDATE vantorel_dispatch_receipts SET outcome_state = ?, outcome = ?, reply = ? WHERE dispatch_id = ?");
    update.bind(1, static_cast<std::int64_t>(outcome.state())).bind(2, outcome.canonical_text());
    if (reply) update.bind(3, *reply);
    update.bind(4, dispatch_id).run();
    txn.commit();
    return result;
  }

  std::timed_mutex mutex;
  std::unique_ptr<Database> db;
};

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path)
    : impl_(std::make_unique<Impl>(database_path)) {}

SQLiteProviderDispatchReceiptStore::~SQLiteProviderDispatchReceiptStore() = default;

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
  const auto lock = lock_interruptibly(impl_->mutex);
  Database& db = *impl_->db;
  Transaction txn(db, true);
  if (std::optional<Impl::Row> row = impl_->row_locked(receipt.dispatch_id())) {
    return row->receipt.id() == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                             : ProviderDispatchReceiptPutResult::Conflict;
  }
  db.prepare(
        "INSERT INTO vantorel_dispatch_receipts (dispatch_id, binding, receipt_id, receipt) VALUES (?, ?, ?, ?)")
      .bind(1, receipt.dispatch_id())
      .bind(2, receipt.provider_binding_identity())
      .bind(3, receipt.id())
      .bind(4, receipt.canonical_text())
      .run();  // the file's trigger copies the id
  txn.commit();
  return ProviderDispatchReceiptPutResult::Stored;
}

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist_receipt(
    std::string_view binding, const ProviderDispatchReceipt& receipt) {
  dispatch_store_rules::check_binding(binding, receipt);
  return persist(receipt);
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
  const auto lock = lock_interruptibly(impl_->mutex);
  return impl_->state_locked(dispatch_id, nullptr);
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state_of(std::string_view binding,
                                                                   std::string_view dispatch_id) {
  const std::string owner(binding);
  const auto lock = lock_interruptibly(impl_->mutex);
  return impl_->state_locked(dispatch_id, &owner);
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
  dispatch_store_rules::check_settle(dispatch_id, outcome);
  return impl_->settle(dispatch_id, outcome, std::nullopt);
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle_with_reply(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome, std::string_view reply) {
  dispatch_store_rules::check_settle(dispatch_id, outcome);
  dispatch_store_rules::check_reply(outcome, reply);
  return impl_->settle(dispatch_id, outcome, reply);
}

std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
  const auto lock = lock_interruptibly(impl_->mutex);
  std::optional<Impl::Row> row = impl_->read_row(dispatch_id);
  if (!row || !row->outcome) return std::nullopt;
  if (!dispatch_receipt_id.empty() && row->receipt.id() != dispatch_receipt_id) return std::nullopt;
  return row->outcome;
}

std::optional<std::string> SQLiteProviderDispatchReceiptStore::reply(std::string_view dispatch_id,
                                                                     std::string_view dispatch_receipt_id) {
  const auto lock = lock_interruptibly(impl_->mutex);
  std::optional<Impl::Row> row = impl_->read_row(dispatch_id);
  if (!row) return std::nullopt;
  if (!dispatch_receipt_id.empty() && row->receipt.id() != dispatch_receipt_id) return std::nullopt;
  return row->reply;
}

}  // namespace vantorel
