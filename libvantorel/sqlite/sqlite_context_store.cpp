#include "vantorel/sqlite/sqlite_context_store.hpp"

#include <limits>
#include <mutex>

#include "runtime_context_db.hpp"
#include "vantorel/core/wait_interrupt.hpp"
#include "vantorel/runtime_context/errors.hpp"

namespace vantorel {

using sqlite::Database;
using sqlite::Transaction;

namespace {

// 2 added the feed heads and the second copy of the artifact keys.
constexpr int kSchemaVersion = 2;

// What a damaged page or key hides must not read as absence: a lookup that misses an artifact
// row, or a feed whose last rows cannot be found, would answer None or a shorter history with
// no error. So each feed's head (sequence and record id) and each artifact's key are written a
// second time, in the same transaction but in pages of their own: a feed's last row must be the
// head recorded for it, and a missed artifact must be missing from the copy too. Rows that are
// found are checked against the record or artifact text they hold. This costs one indexed
// lookup per head or per missed artifact and one more row written per append or put; checking
// the whole file on open (PRAGMA integrity_check reads every page, and misses most flipped keys
// of a WITHOUT ROWID table anyway) would cost time in proportion to the store.
//
// The second copies are written by triggers in the file itself, not by this store's statements:
// a process of the release before them that still has the file open appends through its own
// statements, and its records must leave the copies in step.
constexpr const char* kCreateAdded =
    "CREATE TABLE IF NOT EXISTS vantorel_context_heads (owner_id TEXT NOT NULL, feed_id TEXT NOT NULL, "
    "sequence INTEGER NOT NULL, record_id TEXT NOT NULL, PRIMARY KEY (owner_id, feed_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS vantorel_context_artifact_ids (owner_id TEXT NOT NULL, artifact_id TEXT NOT NULL, "
    "PRIMARY KEY (owner_id, artifact_id)) WITHOUT ROWID;";

constexpr const char* kCreateTriggers =
    "CREATE TRIGGER IF NOT EXISTS vantorel_context_heads_copy AFTER INSERT ON vantorel_context_history BEGIN "
    "INSERT INTO vantorel_context_heads (owner_id, feed_id, sequence, record_id) "
    "VALUES (NEW.owner_id, NEW.feed_id, NEW.sequence, NEW.record_id) "
    "ON CONFLICT (owner_id, feed_id) DO UPDATE SET sequence = excluded.sequence, record_id = excluded.record_id; "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS vantorel_context_artifact_ids_copy AFTER INSERT ON vantorel_context_artifacts "
    "BEGIN INSERT INTO vantorel_context_artifact_ids (owner_id, artifact_id) VALUES (NEW.owner_id, NEW.artifact_id); "
    "END;";

const sqlite::Table kMetaTable{"vantorel_context_meta", {"key", "value"}};
const sqlite::Table kHistoryTable{"vantorel_context_history", {"owner_id", "feed_id", "sequence", "record_id", "record"}};
const sqlite::Table kArtifactsTable{"vantorel_context_artifacts", {"owner_id", "artifact_id", "artifact"}};

sqlite::Layout context_layout() {
  sqlite::Layout layout;
  layout.meta_table = kMetaTable.name;
  layout.tables = {kMetaTable, kHistoryTable, kArtifactsTable,
                   {"vantorel_context_heads", {"owner_id", "feed_id", "sequence", "record_id"}},
                   {"vantorel_context_artifact_ids", {"owner_id", "artifact_id"}}};
  layout.create_sql = std::string(
                          "CREATE TABLE IF NOT EXISTS vantorel_context_meta (key TEXT PRIMARY KEY, value TEXT NOT "
                          "NULL) WITHOUT ROWID;"
                          "CREATE TABLE IF NOT EXISTS vantorel_context_history (owner_id TEXT NOT NULL, feed_id "
                          "TEXT NOT NULL, sequence INTEGER NOT NULL, record_id TEXT NOT NULL, record TEXT NOT NULL, "
                          "PRIMARY KEY (owner_id, feed_id, sequence)) WITHOUT ROWID;"
                          "CREATE TABLE IF NOT EXISTS vantorel_context_artifacts (owner_id TEXT NOT NULL, "
                          "artifact_id TEXT NOT NULL, artifact TEXT NOT NULL, PRIMARY KEY (owner_id, artifact_id)) "
                          "WITHOUT ROWID;") +
                      kCreateAdded + kCreateTriggers;
  layout.format = "vantorel-context";
  layout.version = kSchemaVersion;
  return layout;
}

std::vector<sqlite::EarlierLayout> earlier_layouts() {
  return {{1, {kMetaTable, kHistoryTable, kArtifactsTable}, [](Database& db) {
             db.exec(kCreateAdded);
             // The row holding a feed's greatest sequence gives the record id beside max().
             db.exec(
                 "INSERT INTO vantorel_context_heads (owner_id, feed_id, sequence, record_id) "
                 "SELECT owner_id, feed_id, max(sequence), record_id FROM vantorel_context_history "
                 "GROUP BY owner_id, feed_id");
             db.exec(
                 "INSERT INTO vantorel_context_artifact_ids (owner_id, artifact_id) "
                 "SELECT owner_id, artifact_id FROM vantorel_context_artifacts");
           }}};
}

constexpr auto kMaxSequence = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

struct SQLiteContextStore::Impl {
  explicit Impl(const std::string& path)
      : db(sqlite::open_runtime_database(path, context_layout(), sqlite::kContextErrors, earlier_layouts())) {}

  [[noreturn]] void corrupt(const std::string& what) const {
    throw ContextStoreCorruptError("vantorel: context database " + db->label() + " " + what +
                                   "; it cannot vouch for it. Restore the file from a backup");
  }

  static std::string feed_name(const ContextStoreFeed& feed) {
    return "feed \"" + feed.feed_id + "\" of owner \"" + feed.owner_id + "\"";
  }

  // The record text of a history row, checked against the row's key and record id.
  void check_record(const ContextStoreFeed& feed, std::uint64_t sequence, const std::string& record_id,
                    const std::string& text) const {
    try {
      const RuntimeHistoryRecord record = RuntimeHistoryRecord::parse(text);
      if (record.id() == record_id && record.sequence() == sequence && record.feed_id() == feed.feed_id) return;
    } catch (const ContextRecordError&) {
      // Reported below: the stored text is not a valid record.
    }
    corrupt("holds record " + std::to_string(sequence) + " of " + feed_name(feed) + " with a text that is not that record's");
  }

  ContextStoreHead head_locked(const ContextStoreFeed& feed) {
    ContextStoreHead head;
    auto rows = db->prepare(
        "SELECT sequence, record_id, record FROM vantorel_context_history WHERE owner_id = ? AND feed_id = ? "
        "ORDER BY sequence DESC LIMIT 1");
    rows.bind(1, feed.owner_id).bind(2, feed.feed_id);
    if (rows.step()) {
      head.sequence = static_cast<std::uint64_t>(rows.integer(0));
      head.record_id = rows.text(1);
      check_record(feed, head.sequence, *head.record_id, rows.text(2));
    }
    auto kept = db->prepare("SELECT sequence, record_id FROM vantorel_context_heads WHERE owner_id = ? AND feed_id = ?");
    kept.bind(1, feed.owner_id).bind(2, feed.feed_id);
    const bool have_kept = kept.step();
    if (have_kept != head.record_id.has_value() ||
        (have_kept && (static_cast<std::uint64_t>(kept.integer(0)) != head.sequence || kept.text(1) != *head.record_id))) {
      corrupt("does not end " + feed_name(feed) + " at the head it recorded for it (record " +
              (have_kept ? std::to_string(kept.integer(0)) : std::string("none")) + ", found " +
              std::to_string(head.sequence) + ")");
    }
    return head;
  }

  // Whether the second copy of the artifact keys holds (owner_id, artifact_id).
  bool artifact_listed(std::string_view owner_id, std::string_view artifact_id) {
    auto listed = db->prepare("SELECT 1 FROM vantorel_context_artifact_ids WHERE owner_id = ? AND artifact_id = ?");
    listed.bind(1, owner_id).bind(2, artifact_id);
    return listed.step();
  }

  // The artifact stored under (owner_id, artifact_id), checked against its id; empty when it was
  // never stored.
  std::optional<ContextArtifact> artifact_locked(std::string_view owner_id, std::string_view artifact_id) {
    auto row = db->prepare("SELECT artifact FROM vantorel_context_artifacts WHERE owner_id = ? AND artifact_id = ?");
    row.bind(1, owner_id).bind(2, artifact_id);
    const std::string where = "artifact " + std::string(artifact_id) + " of owner \"" + std::string(owner_id) + "\"";
    if (!row.step()) {
      if (artifact_listed(owner_id, artifact_id)) corrupt("stored " + where + " but its row cannot be found");
      return std::nullopt;
    }
    try {
      ContextArtifact artifact = ContextArtifact::parse(row.text(0));
      if (artifact.id() == artifact_id) return artifact;
    } catch (const ContextRecordError&) {
      // Reported below: the stored text is not a valid artifact.
    }
    corrupt("holds " + where + " with a text that is not that artifact's");
  }

  // The ids (and texts, when asked) of records from..through, which must all be there.
  void read_window(const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through,
                   std::vector<std::string>& ids, std::vector<std::string>* texts) {
    // Texts are read and checked also when only the ids are asked for: a snapshot must not vouch
    // for an id whose row no longer holds that record.
    auto rows = db->prepare(
        "SELECT sequence, record_id, record FROM vantorel_context_history WHERE "
        "owner_id = ? AND feed_id = ? AND sequence BETWEEN ? AND ? ORDER BY sequence");
    rows.bind(1, feed.owner_id)
        .bind(2, feed.feed_id)
        .bind(3, static_cast<std::int64_t>(from))
        .bind(4, static_cast<std::int64_t>(through));
    std::uint64_t expected = from;
    while (rows.step()) {
      if (static_cast<std::uint64_t>(rows.integer(0)) != expected) break;
      ids.push_back(rows.text(1));
      std::string text = rows.text(2);
      check_record(feed, expected, ids.back(), text);
      if (texts) texts->push_back(std::move(text));
      ++expected;
    }
    if (expected != through + 1) corrupt("is missing record " + std::to_string(expected) + " of " + feed_name(feed));
  }

  std::timed_mutex mutex;
  std::unique_ptr<Database> db;
};

SQLiteContextStore::SQLiteContextStore(std::string database_path)
    : impl_(std::make_unique<Impl>(database_path)) {}

SQLiteContextStore::~SQLiteContextStore() = default;

ContextStoreAppendResult SQLiteContextStore::append_history(const ContextStoreFeed& feed,
                                                            const RuntimeHistoryRecord& record,
                                                            std::optional<std::string> expected_head_id) {
  context_store_rules::check_record_for(feed, record);
  const auto lock = lock_interruptibly(impl_->mutex);
  Database& db = *impl_->db;
  Transaction txn(db, true);
  if (record.sequence() <= kMaxSequence) {
    auto existing = db.prepare(
        "SELECT record_id, record FROM vantorel_context_history WHERE owner_id = ? AND feed_id = ? AND sequence = ?");
    existing.bind(1, feed.owner_id).bind(2, feed.feed_id).bind(3, static_cast<std::int64_t>(record.sequence()));
    if (existing.step()) {
      impl_->check_record(feed, record.sequence(), existing.text(0), existing.text(1));
      return existing.text(0) == record.id() ? ContextStoreAppendResult::AlreadyPresent
                                             : ContextStoreAppendResult::Conflict;
    }
  }
  const ContextStoreHead head = impl_->head_locked(feed);
  if (expected_head_id && expected_head_id != head.record_id.value_or("")) {
    return ContextStoreAppendResult::Conflict;
  }
  context_store_rules::check_extends(feed, record, head);
  db.prepare(
        "INSERT INTO vantorel_context_history (owner_id, feed_id, sequence, record_id, record) "
        "VALUES (?, ?, ?, ?, ?)")
      .bind(1, feed.owner_id)
      .bind(2, feed.feed_id)
      .bind(3, static_cast<std::int64_t>(record.sequence()))
      .bind(4, record.id())
      .bind(5, record.canonical_text())
      .run();  // the file's trigger moves the feed's head
  txn.commit();
  return ContextStoreAppendResult::Appended;
}

// Reads that consult a second table do so in one transaction: a row another process adds
// between the two reads must not look like damage.
ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) {
  const auto lock = lock_interruptibly(impl_->mutex);
  Transaction txn(*impl_->db, false);
  ContextStoreHead head = impl_->head_locked(feed);
  txn.commit();
  return head;
}

ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                         std::uint64_t through_sequence) {
  std::vector<std::string> ids;
  {
    const auto lock = lock_interruptibly(impl_->mutex);
    Transaction txn(*impl_->db, false);
    context_store_rules::check_range(feed, from_sequence, through_sequence, impl_->head_locked(feed).sequence);
    impl_->read_window(feed, from_sequence, through_sequence, ids, nullptr);
    txn.commit();
  }
  return context_store_rules::range_of(feed, from_sequence, through_sequence, ids);
}

std::string SQLiteContextStore::hydrate_history(const ContextHistoryRange& range) {
  const ContextStoreFeed feed{range.owner_id, range.feed_id};
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  {
    const auto lock = lock_interruptibly(impl_->mutex);
    Transaction txn(*impl_->db, false);
    context_store_rules::check_range(feed, range.from_sequence, range.through_sequence,
                                     impl_->head_locked(feed).sequence);
    impl_->read_window(feed, range.from_sequence, range.through_sequence, ids, &texts);
    txn.commit();
  }
  if (range.digest != context_window_digest(range.feed_id, range.from_sequence, range.through_sequence, ids)) {
    throw ContextRecordError("vantorel: the history range " + std::to_string(range.from_sequence) + " to " +
                             std::to_string(range.through_sequence) + " of feed \"" + range.feed_id +
                             "\" has digest " + range.digest +
                             ", which the store's records do not have; take a new snapshot_history");
  }
  return context_store_rules::hydrated_text(range, texts);
}

ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id, const ContextArtifact& artifact) {
  if (owner_id.empty()) throw ContextRecordError("vantorel: invalid context store request: owner_id must not be empty");
  const auto lock = lock_interruptibly(impl_->mutex);
  Database& db = *impl_->db;
  Transaction txn(db, true);
  if (std::optional<ContextArtifact> existing = impl_->artifact_locked(owner_id, artifact.id())) {
    return existing->canonical_text() == artifact.canonical_text() ? ContextArtifactPutResult::AlreadyPresent
                                                                   : ContextArtifactPutResult::Conflict;
  }
  db.prepare("INSERT INTO vantorel_context_artifacts (owner_id, artifact_id, artifact) VALUES (?, ?, ?)")
      .bind(1, owner_id)
      .bind(2, artifact.id())
      .bind(3, artifact.canonical_text())
      .run();  // the file's trigger copies the key
  txn.commit();
  return ContextArtifactPutResult::Stored;
}

std::optional<ContextArtifact> SQLiteContextStore::get_artifact(std::string_view owner_id,
                                                                std::string_view artifact_id) {
  const auto lock = lock_interruptibly(impl_->mutex);
  Transaction txn(*impl_->db, false);
  std::optional<ContextArtifact> artifact = impl_->artifact_locked(owner_id, artifact_id);
  txn.commit();
  return artifact;
}

}  // namespace vantorel
