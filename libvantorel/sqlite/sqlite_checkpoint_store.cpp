#include "vantorel/sqlite/sqlite_checkpoint_store.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "sqlite_db.hpp"
#include "vantorel/checkpoint/checkpoint_codec.hpp"

namespace vantorel::graph {

namespace codec = checkpoint_codec;
using sqlite::Database;
using sqlite::Transaction;

namespace {

// Waiting this long for another process's write lock before giving up with an error.
constexpr int kBusyTimeoutMs = 10000;

}  // namespace

struct SqliteCheckpointStore::Impl {
  explicit Impl(const std::string& path) : db(path, "'" + path + "'") {
    sqlite::configure_durable(db, kBusyTimeoutMs);
    open_schema();
  }

  ~Impl() { io.join(); }

  void open_schema() {
    sqlite::Layout layout;
    layout.meta_table = "vantorel_checkpoint_meta";
    layout.table_names = std::string(codec::kTableNames);
    layout.create_sql = codec::schema_sql("INTEGER PRIMARY KEY AUTOINCREMENT", " WITHOUT ROWID");
    layout.format = std::string(codec::kSchemaFormat);
    layout.version = codec::kSchemaVersion;
    sqlite::open_layout(db, layout, [&](bool have_meta, bool have_tables,
                                        const std::map<std::string, std::string>& meta) {
      return codec::check_schema(have_meta, have_tables, meta, db.label(), "Use another database file");
    });
  }

  void save_locked(const Checkpoint& checkpoint) {
    // Versions of the parent's channels: an unchanged version means the parent's blob holds the
    // value, so it is neither encoded nor hashed again.
    std::map<std::string, codec::ChannelLink> parent;
    if (!checkpoint.parent_id.empty()) {
      auto rows = db.prepare(
          "SELECT channel, version, digest FROM vantorel_checkpoint_channels "
          "WHERE checkpoint_id = ?");
      rows.bind(1, checkpoint.parent_id);
      while (rows.step()) parent[rows.text(0)] = {rows.text(1), rows.text(2)};
    }

    const std::string record = codec::encode_record(checkpoint);
    bool replaced = false;
    {
      auto existing = db.prepare("SELECT 1 FROM vantorel_checkpoints WHERE id = ?");
      existing.bind(1, checkpoint.id);
      replaced = existing.step();
    }
    if (replaced) {
      db.prepare("UPDATE vantorel_checkpoints SET thread_id = ?, record = ? WHERE id = ?")
          .bind(1, checkpoint.thread_id)
          .bind(2, record)
          .bind(3, checkpoint.id)
          .run();
      db.prepare("DELETE FROM vantorel_checkpoint_channels WHERE checkpoint_id = ?")
          .bind(1, checkpoint.id)
          .run();
    } else {
      db.prepare("INSERT INTO vantorel_checkpoints (id, thread_id, record) VALUES (?, ?, ?)")
          .bind(1, checkpoint.id)
          .bind(2, checkpoint.thread_id)
          .bind(3, record)
          .run();
    }

    if (!codec::record_keeps_values(checkpoint)) {
      std::int64_t ord = 0;
      codec::for_each_channel_row(
          checkpoint, parent,
          [&](const std::string& channel, const codec::ChannelLink& link,
              std::optional<std::string>& blob) {
            if (blob) {
              db.prepare(
                    "INSERT OR IGNORE INTO vantorel_checkpoint_blobs (digest, data) VALUES (?, ?)")
                  .bind(1, link.digest)
                  .bind(2, *blob)
                  .run();
            }
            db.prepare(
                  "INSERT INTO vantorel_checkpoint_channels (checkpoint_id, ord, channel, "
                  "version, digest) VALUES (?, ?, ?, ?, ?)")
                .bind(1, checkpoint.id)
                .bind(2, ord++)
                .bind(3, channel)
                .bind(4, link.version)
                .bind(5, link.digest)
                .run();
          });
    }
    if (replaced) collect_garbage();
  }

  void collect_garbage() {
    db.prepare(
          "DELETE FROM vantorel_checkpoint_blobs WHERE NOT EXISTS (SELECT 1 FROM "
          "vantorel_checkpoint_channels c WHERE c.digest = vantorel_checkpoint_blobs.digest)")
        .run();
  }

  void put_write_locked(const std::string& thread_id, const std::string& checkpoint_id,
                        const PendingWrite& write) {
    db.prepare("INSERT INTO vantorel_checkpoint_writes (thread_id, checkpoint_id, record) VALUES (?, ?, ?)")
        .bind(1, thread_id)
        .bind(2, checkpoint_id)
        .bind(3, codec::encode_write(write))
        .run();
  }

  std::string latest_id_locked(const std::string& thread_id) {
    auto rows = db.prepare(
        "SELECT id FROM vantorel_checkpoints WHERE thread_id = ? ORDER BY seq DESC LIMIT 1");
    rows.bind(1, thread_id);
    return rows.step() ? rows.text(0) : std::string();
  }

  void save_with_writes_locked(const Checkpoint& checkpoint,
                               const std::vector<PendingWrite>& writes) {
    save_locked(checkpoint);
    for (const PendingWrite& write : writes) {
      put_write_locked(checkpoint.thread_id, checkpoint.id, write);
    }
  }

  Checkpoint assemble(const std::string& id, const std::string& record) {
    const std::string where = "checkpoint " + id + " in " + db.label();
    Checkpoint checkpoint = codec::decode_record(record, where);
    if (!checkpoint.channel_values.is_object() || !checkpoint.channel_values.empty()) {
      return checkpoint;
    }
    auto rows = db.prepare(
        "SELECT c.channel, b.data, b.digest IS NULL FROM vantorel_checkpoint_channels c "
        "LEFT JOIN vantorel_checkpoint_blobs b ON b.digest = c.digest WHERE c.checkpoint_id = ? "
        "ORDER BY c.ord");
    rows.bind(1, id);
    while (rows.step()) {
      if (rows.integer(2) != 0) {
        throw codec::missing_value_error(where, rows.text(0));
      }
      append_new_member(checkpoint.channel_values, rows.text(0),
                        codec::decode_value(rows.text(1), where));
    }
    return checkpoint;
  }

  std::vector<Checkpoint> query_checkpoints(const char* sql, const std::string& key,
                                            std::int64_t limit) {
    Transaction txn(db, false);
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto stmt = db.prepare(sql);
      stmt.bind(1, key);
      if (limit != 0) stmt.bind(2, limit);
      while (stmt.step()) rows.emplace_back(stmt.text(0), stmt.text(1));
    }
    std::vector<Checkpoint> out;
    out.reserve(rows.size());
    for (const auto& [id, record] : rows) out.push_back(assemble(id, record));
    txn.commit();
    return out;
  }

  std::mutex mutex;
  Database db;
  // One thread: the connection is used by one caller at a time anyway.
  asio::thread_pool io{1};
};

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path)
    : impl_(std::make_unique<Impl>(db_path)) {}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

void SqliteCheckpointStore::save(const Checkpoint& checkpoint) {
  std::lock_guard lock(impl_->mutex);
  Transaction txn(impl_->db, true);
  impl_->save_locked(checkpoint);
  txn.commit();
}

void SqliteCheckpointStore::save_with_writes(const Checkpoint& checkpoint,
                                             const std::vector<PendingWrite>& writes) {
  std::lock_guard lock(impl_->mutex);
  Transaction txn(impl_->db, true);
  impl_->save_with_writes_locked(checkpoint, writes);
  txn.commit();
}

void SqliteCheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                           const std::vector<PendingWrite>& writes,
                                           const std::string& expected_latest) {
  std::lock_guard lock(impl_->mutex);
  // BEGIN IMMEDIATE holds the database's write lock from here to the commit: no other process
  // can save between the check and the save.
  Transaction txn(impl_->db, true);
  const std::string found = impl_->latest_id_locked(checkpoint.thread_id);
  if (!may_follow(checkpoint, expected_latest, found)) {
    throw conflict(checkpoint, expected_latest, found);
  }
  impl_->save_with_writes_locked(checkpoint, writes);
  txn.commit();
}

std::string SqliteCheckpointStore::latest_id(const std::string& thread_id) {
  std::lock_guard lock(impl_->mutex);
  Transaction txn(impl_->db, false);
  std::string id = impl_->latest_id_locked(thread_id);
  txn.commit();
  return id;
}

std::optional<Checkpoint> SqliteCheckpointStore::load_latest(const std::string& thread_id) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->query_checkpoints(
      "SELECT id, record FROM vantorel_checkpoints WHERE thread_id = ? ORDER BY seq DESC LIMIT 1",
      thread_id, 0);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<Checkpoint> SqliteCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->query_checkpoints(
      "SELECT id, record FROM vantorel_checkpoints WHERE id = ?", checkpoint_id, 0);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Checkpoint> SqliteCheckpointStore::list(const std::string& thread_id, int limit) {
  if (limit == 0) return {};
  std::lock_guard lock(impl_->mutex);
  // SQLite reads a negative LIMIT as "no limit".
  return impl_->query_checkpoints(
      "SELECT id, record FROM vantorel_checkpoints WHERE thread_id = ? ORDER BY seq DESC LIMIT ?",
      thread_id, limit < 0 ? -1 : limit);
}

void SqliteCheckpointStore::delete_thread(const std::string& thread_id) {
  std::lock_guard lock(impl_->mutex);
  Transaction txn(impl_->db, true);
  auto& db = impl_->db;
  db.prepare("DELETE FROM vantorel_checkpoint_writes WHERE thread_id = ?").bind(1, thread_id).run();
  db.prepare(
        "DELETE FROM vantorel_checkpoint_channels WHERE checkpoint_id IN "
        "(SELECT id FROM vantorel_checkpoints WHERE thread_id = ?)")
      .bind(1, thread_id)
      .run();
  db.prepare("DELETE FROM vantorel_checkpoints WHERE thread_id = ?").bind(1, thread_id).run();
  impl_->collect_garbage();
  txn.commit();
}

void SqliteCheckpointStore::put_writes(const std::string& thread_id,
                                       const std::string& checkpoint_id,
                                       const PendingWrite& write) {
  std::lock_guard lock(impl_->mutex);
  Transaction txn(impl_->db, true);
  impl_->put_write_locked(thread_id, checkpoint_id, write);
  txn.commit();
}

std::vector<PendingWrite> SqliteCheckpointStore::get_writes(const std::string& thread_id,
                                                            const std::string& checkpoint_id) {
  std::lock_guard lock(impl_->mutex);
  Transaction txn(impl_->db, false);
  std::vector<PendingWrite> out;
  {
    auto rows = impl_->db.prepare(
        "SELECT record FROM vantorel_checkpoint_writes WHERE thread_id = ? AND checkpoint_id = ? "
        "ORDER BY seq");
    rows.bind(1, thread_id).bind(2, checkpoint_id);
    const std::string where =
        "pending write of checkpoint " + checkpoint_id + " of thread " + thread_id;
    while (rows.step()) out.push_back(checkpoint_codec::decode_write(rows.text(0), where));
  }
  txn.commit();
  return out;
}

void SqliteCheckpointStore::clear_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) {
  std::lock_guard lock(impl_->mutex);
  Transaction txn(impl_->db, true);
  impl_->db.prepare("DELETE FROM vantorel_checkpoint_writes WHERE thread_id = ? AND checkpoint_id = ?")
      .bind(1, thread_id)
      .bind(2, checkpoint_id)
      .run();
  txn.commit();
}

std::size_t SqliteCheckpointStore::blob_count() const {
  std::lock_guard lock(impl_->mutex);
  auto rows = impl_->db.prepare("SELECT count(*) FROM vantorel_checkpoint_blobs");
  rows.step();
  return static_cast<std::size_t>(rows.integer(0));
}

asio::thread_pool& SqliteCheckpointStore::io_pool() { return impl_->io; }

}  // namespace vantorel::graph
