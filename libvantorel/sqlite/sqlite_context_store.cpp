#include "vantorel/sqlite/sqlite_context_store.hpp"

#include <limits>
#include <mutex>

#include "runtime_context_db.hpp"
#include "vantorel/runtime_context/errors.hpp"

namespace vantorel {

using sqlite::Database;
using sqlite::Transaction;

namespace {

constexpr int kSchemaVersion = 1;

sqlite::Layout context_layout() {
  sqlite::Layout layout;
  layout.meta_table = "vantorel_context_meta";
  layout.table_names = "'vantorel_context_meta', 'vantorel_context_history', 'vantorel_context_artifacts'";
  layout.create_sql =
      "CREATE TABLE IF NOT EXISTS vantorel_context_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) "
      "WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS vantorel_context_history (owner_id TEXT NOT NULL, feed_id TEXT NOT NULL, "
      "sequence INTEGER NOT NULL, record_id TEXT NOT NULL, record TEXT NOT NULL, "
      "PRIMARY KEY (owner_id, feed_id, sequence)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS vantorel_context_artifacts (owner_id TEXT NOT NULL, "
      "artifact_id TEXT NOT NULL, artifact TEXT NOT NULL, PRIMARY KEY (owner_id, artifact_id)) "
      "WITHOUT ROWID;";
  layout.format = "vantorel-context";
  layout.version = kSchemaVersion;
  return layout;
}

constexpr auto kMaxSequence = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

struct SQLiteContextStore::Impl {
  explicit Impl(const std::string& path)
      : db(sqlite::open_runtime_database(path, context_layout(), sqlite::kContextErrors)) {}

  ContextStoreHead head_locked(const ContextStoreFeed& feed) {
    ContextStoreHead head;
    auto rows = db->prepare(
        "SELECT sequence, record_id FROM vantorel_context_history WHERE owner_id = ? AND feed_id = ? "
        "ORDER BY sequence DESC LIMIT 1");
    rows.bind(1, feed.owner_id).bind(2, feed.feed_id);
    if (rows.step()) {
      head.sequence = static_cast<std::uint64_t>(rows.integer(0));
      head.record_id = rows.text(1);
    }
    return head;
  }

  // The ids (and texts, when asked) of records from..through, which must all be there.
  void read_window(const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through,
                   std::vector<std::string>& ids, std::vector<std::string>* texts) {
    auto rows = db->prepare(texts ? "SELECT sequence, record_id, record FROM vantorel_context_history WHERE "
                                    "owner_id = ? AND feed_id = ? AND sequence BETWEEN ? AND ? ORDER BY sequence"
                                  : "SELECT sequence, record_id FROM vantorel_context_history WHERE "
                                    "owner_id = ? AND feed_id = ? AND sequence BETWEEN ? AND ? ORDER BY sequence");
    rows.bind(1, feed.owner_id)
        .bind(2, feed.feed_id)
        .bind(3, static_cast<std::int64_t>(from))
        .bind(4, static_cast<std::int64_t>(through));
    std::uint64_t expected = from;
    while (rows.step()) {
      if (static_cast<std::uint64_t>(rows.integer(0)) != expected) break;
      ids.push_back(rows.text(1));
      if (texts) texts->push_back(rows.text(2));
      ++expected;
    }
    if (expected != through + 1) {
      throw ContextStoreCorruptError("vantorel: context database " + db->label() + " is missing record " +
                                     std::to_string(expected) + " of feed \"" + feed.feed_id + "\" of owner \"" +
                                     feed.owner_id + "\"");
    }
  }

  std::mutex mutex;
  std::unique_ptr<Database> db;
};

SQLiteContextStore::SQLiteContextStore(std::string database_path)
    : impl_(std::make_unique<Impl>(database_path)) {}

SQLiteContextStore::~SQLiteContextStore() = default;

ContextStoreAppendResult SQLiteContextStore::append_history(const ContextStoreFeed& feed,
                                                            const RuntimeHistoryRecord& record,
                                                            std::optional<std::string> expected_head_id) {
  context_store_rules::check_record_for(feed, record);
  std::lock_guard lock(impl_->mutex);
  Database& db = *impl_->db;
  Transaction txn(db, true);
  if (record.sequence() <= kMaxSequence) {
    auto existing = db.prepare(
        "SELECT record_id FROM vantorel_context_history WHERE owner_id = ? AND feed_id = ? AND sequence = ?");
    existing.bind(1, feed.owner_id).bind(2, feed.feed_id).bind(3, static_cast<std::int64_t>(record.sequence()));
    if (existing.step()) {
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
      .run();
  txn.commit();
  return ContextStoreAppendResult::Appended;
}

ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) {
  std::lock_guard lock(impl_->mutex);
  return impl_->head_locked(feed);
}

ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                         std::uint64_t through_sequence) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(impl_->mutex);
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
    std::lock_guard lock(impl_->mutex);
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
  std::lock_guard lock(impl_->mutex);
  Database& db = *impl_->db;
  Transaction txn(db, true);
  {
    auto existing = db.prepare(
        "SELECT artifact FROM vantorel_context_artifacts WHERE owner_id = ? AND artifact_id = ?");
    existing.bind(1, owner_id).bind(2, artifact.id());
    if (existing.step()) {
      return existing.text(0) == artifact.canonical_text() ? ContextArtifactPutResult::AlreadyPresent
                                                           : ContextArtifactPutResult::Conflict;
    }
  }
  db.prepare("INSERT INTO vantorel_context_artifacts (owner_id, artifact_id, artifact) VALUES (?, ?, ?)")
      .bind(1, owner_id)
      .bind(2, artifact.id())
      .bind(3, artifact.canonical_text())
      .run();
  txn.commit();
  return ContextArtifactPutResult::Stored;
}

std::optional<ContextArtifact> SQLiteContextStore::get_artifact(std::string_view owner_id,
                                                                std::string_view artifact_id) {
  std::string text;
  {
    std::lock_guard lock(impl_->mutex);
    auto row = impl_->db->prepare(
        "SELECT artifact FROM vantorel_context_artifacts WHERE owner_id = ? AND artifact_id = ?");
    row.bind(1, owner_id).bind(2, artifact_id);
    if (!row.step()) return std::nullopt;
    text = row.text(0);
  }
  try {
    ContextArtifact artifact = ContextArtifact::parse(text);
    if (artifact.id() == artifact_id) return artifact;
  } catch (const ContextRecordError&) {
    // Reported below as a corrupt store: the stored text is not a valid artifact.
  }
  throw ContextStoreCorruptError("vantorel: context database " + impl_->db->label() + " holds artifact " +
                                 std::string(artifact_id) + " with a text that is not that artifact's");
}

}  // namespace vantorel
