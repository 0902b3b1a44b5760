#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/sqlite/sqlite_checkpoint_store.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "sqlite_checkpoint_layout.hpp"
#include "sqlite_checkpoint_record.hpp"
#include "sqlite_db.hpp"
#include "sqlite_thread_claims.hpp"
#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/checkpoint/checkpoint_id.hpp"
#include "vantorel/core/per_process.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel::graph {

namespace codec = checkpoint_codec;
namespace record = sqlite_record;
using sqlite::ClaimFile;
using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// Waiting this long for another process's write lock before giving up with an error.
constexpr int kBusyTimeoutMs = 10000;

Statement& bind_key(Statement& statement, int index, const record::IdKey& key) {
  return key.binary ? statement.bind_blob(index, key.bytes) : statement.bind(index, key.bytes);
}

// A checkpoint's key: its thread's key in the high 32 bits, its place in the thread's history in
// the low 32 bits.
constexpr int kPlaceBits = 32;
constexpr std::int64_t kPlaces = std::int64_t{1} << kPlaceBits;

std::int64_t first_key(std::int64_t thread) { return thread << kPlaceBits; }
std::int64_t last_key(std::int64_t thread) { return first_key(thread) + (kPlaces - 1); }
std::int64_t thread_of(std::int64_t seq) { return seq >> kPlaceBits; }

// A row of vantorel_checkpoints as the reads select it: key, id, thread name, record, checksum.
struct Row {
  std::int64_t seq = 0;
  std::string id;
  std::string thread_id;
  std::string record;
  std::optional<std::string> sum;  // none in rows written before checksums
};

std::optional<std::string> sum_of(const Statement& rows, int column) {
  if (rows.is_null(column)) return std::nullopt;
  return rows.bytes(column);
}

// A damaged id may hold any bytes, and a NUL would cut the message.
std::string printable(const std::string& text) { return graph::printable_id(text); }

std::string quoted(const std::string& text) { return "\"" + printable(text) + "\""; }

// How messages name a checkpoint. A damaged row can read as one of an empty id; its key names
// it then.
std::string checkpoint_label(const std::string& id, std::int64_t seq) {
  return id.empty() ? "the checkpoint of an empty id stored under key " + std::to_string(seq)
                    : "checkpoint " + printable(id);
}

std::string checkpoint_name(const std::string& id, const std::string& thread_id) {
  return "checkpoint " + printable(id) + " of thread " + quoted(thread_id);
}

std::string checkpoint_name(const Row& row) {
  return checkpoint_label(row.id, row.seq) + " of thread " + quoted(row.thread_id);
}

// The database's file; empty for an in-memory or temporary database.
std::string database_file(const Database& db) {
  const char* name = sqlite3_db_filename(db.handle(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace

struct SqliteCheckpointStore::Impl {
  explicit Impl(const std::string& path) : db(path, "'" + path + "'") {
    // For a new file only (an existing one keeps its size): a commit writes each page it
    // changes to the log whole, and a checkpoint changes two small ones.
    db.exec("PRAGMA page_size = 2048");
    // SQLite then checks each page's cells against the page's bounds as it loads the page, so a
    // damaged cell pointer or size is refused as corrupt rather than read as other rows.
    db.exec("PRAGMA cell_size_check = ON");
    // A refused file, and one whose upgrade fails, is left as it was: write-ahead logging,
    // which rewrites the header, is switched on only after the layout is in place.
    db.set_busy_timeout(kBusyTimeoutMs);
    sqlite_layout::check(db);
    sqlite_layout::open(
        db, {[this](const Checkpoint& checkpoint) { save_locked(checkpoint); },
             [this](const std::string& thread_id, const std::string& checkpoint_id,
                    const std::string& text) { put_write_locked(thread_id, checkpoint_id, text); }});
    sqlite::configure_durable(db, kBusyTimeoutMs);
  }

  ~Impl() {
    if (asio::thread_pool* here = io.here()) here->join();
  }

  // --- threads and ids ---------------------------------------------------------------------------

  std::optional<std::int64_t> thread_key(const std::string& thread_id) {
    {
      // Cells of the names' index out of order can lead a search to another thread's entry:
      // the name it finds is compared with the one asked for.
      auto rows = db.prepare("SELECT id, name FROM vantorel_checkpoint_threads WHERE name = ?");
      rows.bind(1, thread_id);
      if (rows.step()) {
        if (rows.text(1) != thread_id) {
          sqlite::damaged(db, "the index of thread names leads thread " + quoted(thread_id) + " to thread " +
                                  quoted(rows.text(1)));
        }
        return rows.integer(0);
      }
    }
    // A damaged page of the names' index can hide a thread the table holds; a thread taken for
    // new would lose its history. The table (a row of a few bytes per thread) is looked
    // through before saying none.
    auto scan = db.prepare("SELECT 1 FROM vantorel_checkpoint_threads NOT INDEXED WHERE name = ?");
    scan.bind(1, thread_id);
    if (scan.step()) {
      sqlite::damaged(db, "thread " + quoted(thread_id) + " is stored, but the index of thread names does not find it");
    }
    return std::nullopt;
  }

  // thread_key(), checked against the name the table holds under the key: a damaged entry of
  // the names' index would lead to another thread's key. Reads of checkpoints need not ask,
  // as each row's checksum names its thread; what a key reaches apart from them does.
  std::optional<std::int64_t> checked_thread_key(const std::string& thread_id) {
    const auto key = thread_key(thread_id);
    if (!key) return key;
    auto rows = db.prepare("SELECT name FROM vantorel_checkpoint_threads WHERE id = ?");
    rows.bind(1, *key);
    if (!rows.step() || rows.text(0) != thread_id) {
      sqlite::damaged(db, "the index of thread names leads thread " + quoted(thread_id) + " astray");
    }
    return key;
  }

  std::int64_t create_thread_key(const std::string& thread_id) {
    if (auto key = checked_thread_key(thread_id)) return *key;
    db.prepare("INSERT INTO vantorel_checkpoint_threads (name) VALUES (?)").bind(1, thread_id).run();
    const std::int64_t key = db.last_insert_rowid();
    if (key <= 0 || key >= (std::int64_t{1} << (63 - kPlaceBits))) {
      throw CheckpointIoError("vantorel: checkpoint database " + db.label() +
                              " has run out of thread keys; delete threads or use another file");
    }
    return key;
  }

  // The key and id of the thread's latest checkpoint.
  std::optional<std::pair<std::int64_t, std::string>> latest_of(std::int64_t thread) {
    auto rows = db.prepare(
        "SELECT seq, id FROM vantorel_checkpoints WHERE seq BETWEEN ? AND ? "
        "ORDER BY seq DESC LIMIT 1");
    rows.bind(1, first_key(thread)).bind(2, last_key(thread));
    if (!rows.step()) return std::nullopt;
    if (thread_of(rows.integer(0)) != thread) {
      sqlite::damaged(db, "the search of a thread's history leads to a checkpoint of another thread");
    }
    return std::make_pair(rows.integer(0), record::id_text(rows.bytes(1), rows.is_blob(1)));
  }

  // The key of checkpoint `id`, if the file holds it. A damaged index of ids can lead to another
  // checkpoint's row, which a save in place would overwrite.
  std::optional<std::int64_t> checkpoint_seq(const std::string& id) {
    const record::IdKey key = record::id_key(id);
    auto rows = db.prepare("SELECT seq, id FROM vantorel_checkpoints WHERE id = ?");
    bind_key(rows, 1, key);
    if (!rows.step()) return std::nullopt;
    check_found_id(id, rows.bytes(1), rows.is_blob(1));
    return rows.integer(0);
  }

  // An id read back from a search by id must be the one searched for: cells of the index out
  // of order lead a search to a neighbouring entry, whose row is whole and checks out.
  void check_found_id(const std::string& asked, const std::string& bytes, bool binary,
                      const std::optional<std::string>& thread_id = std::nullopt) {
    const std::string found = record::id_text(bytes, binary);
    if (found != asked) {
      sqlite::damaged(db, "the index of checkpoint ids leads checkpoint " + printable(asked) + " to " +
                              (thread_id ? checkpoint_name(found, *thread_id) : "checkpoint " + printable(found)));
    }
  }

  // --- saving ------------------------------------------------------------------------------------

  // A large channel of the parent: its version text and its blob.
  struct ParentBlob {
    std::string version;
    std::int64_t blob = 0;
    std::string mark;
  };

  // The blobs of the parent's large channels by channel, for a checkpoint whose versions follow
  // its values: a channel whose version is unchanged then holds the same value, so its blob is
  // neither encoded nor hashed again. Only a parent that a run saved, and whose row matches its
  // checksum, shares them.
  std::map<std::string, ParentBlob> parent_blobs(const std::string& parent_id) {
    std::map<std::string, ParentBlob> out;
    if (parent_id.empty()) return out;
    auto rows = db.prepare(
        "SELECT c.seq, t.name, c.record, c.sum FROM vantorel_checkpoints c "
        "JOIN vantorel_checkpoint_threads t ON t.id = c.seq >> 32 WHERE c.id = ?");
    bind_key(rows, 1, record::id_key(parent_id));
    if (!rows.step() || rows.is_null(3)) return out;
    const std::string text = rows.text(2);
    if (rows.bytes(3) != record::row_sum(rows.integer(0), rows.text(1), parent_id, text)) return out;
    try {
      record::Decoded parent = record::decode(text, "");
      // A parent saved again in place by hand holds what it was saved with then, not what the
      // run continuing from it holds under the same versions.
      if (!parent.saved_by_run) return out;
      for (record::ChannelIn& channel : parent.channels) {
        if (channel.blob != 0 && !channel.version.empty() && !channel.mark.empty()) {
          out.emplace(std::move(channel.name),
                      ParentBlob{std::move(channel.version), channel.blob, std::move(channel.mark)});
        }
      }
    } catch (const CheckpointCorruptError&) {
      // An unreadable parent shares nothing; the new checkpoint stores its values itself.
    }
    return out;
  }

  // Whether the parent's blob still holds the value it was saved with: a damaged one is not
  // shared, and the value is then stored afresh from the run's own copy.
  bool blob_intact(const ParentBlob& parent) {
    auto rows = db.prepare("SELECT digest, data, sum FROM vantorel_checkpoint_blobs WHERE id = ?");
    rows.bind(1, parent.blob);
    if (!rows.step() || rows.is_null(2)) return false;
    const std::string digest = rows.bytes(0);
    return record::digest_mark(digest) == parent.mark &&
           rows.bytes(2) == record::blob_sum(digest, rows.text(1));
  }

  // The blob holding `text`, stored when no blob holds it yet; sets `mark` to its digest mark.
  // Sharing goes by the value's digest, never by its version: a checkpoint saved by hand can
  // keep its parent's version over a new value. A blob found under the digest is taken only
  // when it holds these very bytes under a matching checksum; a damaged one is written afresh,
  // which mends the checkpoints that already name it (their digest mark is this one's).
  std::int64_t store_blob(const std::string& text, std::string& mark) {
    const std::string digest = record::blob_digest(text);
    const std::string sum = record::blob_sum(digest, text);
    mark = record::digest_mark(digest);
    std::optional<std::int64_t> found;
    {
      // The row is read by its key, so that its digest comes from the row, not the index: a
      // damaged index entry can lead to another value's row, which must not be overwritten.
      auto rows = db.prepare(
          "SELECT id, digest, data, sum FROM vantorel_checkpoint_blobs WHERE id = "
          "(SELECT id FROM vantorel_checkpoint_blobs WHERE digest = ?)");
      rows.bind_blob(1, digest);
      if (rows.step()) {
        if (rows.bytes(1) != digest) {
          sqlite::damaged(db, "the index of stored values leads a value's digest to another value");
        }
        if (rows.text(2) == text && rows.bytes(3) == sum) return rows.integer(0);
        found = rows.integer(0);
      }
    }
    if (found) {
      db.prepare("UPDATE vantorel_checkpoint_blobs SET data = ?, sum = ? WHERE id = ?")
          .bind(1, text)
          .bind_blob(2, sum)
          .bind(3, *found)
          .run();
      return *found;
    }
    db.prepare("INSERT INTO vantorel_checkpoint_blobs (digest, data, sum) VALUES (?, ?, ?)")
        .bind_blob(1, digest)
        .bind(2, text)
        .bind_blob(3, sum)
        .run();
    return db.last_insert_rowid();
  }

  // A thread's key and its latest checkpoint (key and id).
  struct Head {
    std::int64_t thread = 0;
    std::optional<std::pair<std::int64_t, std::string>> latest;
  };

  // Heads of the threads this connection saved to, kept while no other connection has written
  // the file (PRAGMA data_version changes only with other connections' commits): the saves of a
  // run then skip looking them up. Filled only after a commit; any other change here clears it.
  std::map<std::string, Head> heads;
  std::int64_t heads_version = -1;

  // Inside a write transaction.
  Head head_of(const std::string& thread_id) {
    std::int64_t version = 0;
    {
      auto rows = db.prepare("PRAGMA data_version");
      rows.step();
      version = rows.integer(0);
    }
    if (version != heads_version) {
      heads.clear();
      heads_version = version;
    }
    if (auto it = heads.find(thread_id); it != heads.end()) return it->second;
    return read_head(thread_id);
  }

  // Inside a write transaction; creates the thread's key when it has none yet.
  Head read_head(const std::string& thread_id) {
    Head head{create_thread_key(thread_id), {}};
    head.latest = latest_of(head.thread);
    return head;
  }

  // After the commit of saves into the thread whose head is now `head`.
  void remember(const std::string& thread_id, Head head, bool moved) {
    if (moved) {
      heads.clear();
    } else {
      heads.insert_or_assign(thread_id, std::move(head));
    }
  }

  void save_locked(const Checkpoint& checkpoint) {
    Head head = read_head(checkpoint.thread_id);
    save_locked(checkpoint, head);
  }

  // Saves `checkpoint` into the thread whose head is `head`, and moves the head along. Returns
  // whether the checkpoint moved here from another thread (whose head then changed too).
  bool save_locked(const Checkpoint& checkpoint, Head& head) {
    const std::int64_t thread = head.thread;
    const auto& latest = head.latest;
    bool moved = false;
    const bool whole = codec::record_keeps_values(checkpoint);
    std::vector<record::ChannelOut> channels;
    std::set<std::int64_t> blobs;
    if (!whole) {
      const bool by_version = codec::versions_follow_values(checkpoint);
      std::optional<std::map<std::string, ParentBlob>> parent;
      codec::for_each_value(checkpoint, [&](const std::string& name, const json& value) {
        record::ChannelOut channel{name, {}, 0, {}};
        const std::string version = by_version && !record::surely_inline(value)
                                        ? codec::version_text(checkpoint, name)
                                        : std::string();
        if (!version.empty()) {
          if (!parent) parent = parent_blobs(checkpoint.parent_id);
          auto it = parent->find(name);
          if (it != parent->end() && it->second.version == version && blob_intact(it->second)) {
            channel.blob = it->second.blob;
            channel.mark = it->second.mark;
          }
        }
        if (channel.blob == 0) {
          channel.value_text = record::value_text(value);
          if (channel.value_text.size() > record::kInlineLimit) {
            channel.blob = store_blob(channel.value_text, channel.mark);
            channel.value_text.clear();
          }
        }
        if (channel.blob != 0) blobs.insert(channel.blob);
        channels.push_back(std::move(channel));
      });
    }
    const std::string text = record::encode(checkpoint, channels, whole);
    const record::IdKey key = record::id_key(checkpoint.id);

    const std::int64_t next = latest ? latest->first + 1 : first_key(thread);
    if (next > last_key(thread)) {
      throw CheckpointIoError("vantorel: thread '" + checkpoint.thread_id + "' in " + db.label() +
                              " holds as many checkpoints as it can; delete the thread or fork it");
    }
    auto insert = [&](const char* sql) {
      auto statement = db.prepare(sql);
      statement.bind(1, next).bind(3, text);
      statement.bind_blob(4, record::row_sum(next, checkpoint.thread_id, checkpoint.id, text));
      bind_key(statement, 2, key).run();
    };
    insert("INSERT INTO vantorel_checkpoints (seq, id, record, sum) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (id) DO NOTHING");
    std::int64_t seq = next;
    std::set<std::int64_t> released;
    const bool appended = db.changes() != 0;
    if (!appended) {
      // Saved again under its id: it keeps its place in its thread's history, or moves to the
      // end of another thread's.
      seq = *checkpoint_seq(checkpoint.id);
      released = blobs_of(seq);
      db.prepare("DELETE FROM vantorel_checkpoint_blob_refs WHERE checkpoint = ?").bind(1, seq).run();
      if (thread_of(seq) == thread) {
        db.prepare("UPDATE vantorel_checkpoints SET record = ?, sum = ? WHERE seq = ?")
            .bind(1, text)
            .bind_blob(2, record::row_sum(seq, checkpoint.thread_id, checkpoint.id, text))
            .bind(3, seq)
            .run();
      } else {
        db.prepare("DELETE FROM vantorel_checkpoints WHERE seq = ?").bind(1, seq).run();
        insert("INSERT INTO vantorel_checkpoints (seq, id, record, sum) VALUES (?, ?, ?, ?)");
        seq = next;
        moved = true;
      }
    }
    if (appended || moved) head.latest.emplace(seq, checkpoint.id);
    for (std::int64_t blob : blobs) {
      db.prepare("INSERT INTO vantorel_checkpoint_blob_refs (checkpoint, blob) VALUES (?, ?)")
          .bind(1, seq)
          .bind(2, blob)
          .run();
      released.erase(blob);
    }
    drop_unreferenced(released);
    return moved;
  }

  std::set<std::int64_t> blobs_of(std::int64_t seq) {
    std::set<std::int64_t> out;
    auto rows = db.prepare("SELECT blob FROM vantorel_checkpoint_blob_refs WHERE checkpoint = ?");
    rows.bind(1, seq);
    while (rows.step()) out.insert(rows.integer(0));
    return out;
  }

  void drop_unreferenced(const std::set<std::int64_t>& candidates) {
    for (std::int64_t blob : candidates) {
      db.prepare(
            "DELETE FROM vantorel_checkpoint_blobs WHERE id = ?1 AND NOT EXISTS "
            "(SELECT 1 FROM vantorel_checkpoint_blob_refs WHERE blob = ?1)")
          .bind(1, blob)
          .run();
    }
  }

  // How many pending writes checkpoint `checkpoint_id` of the thread with key `thread` has, as
  // its set's count says (0 when it has none).
  std::int64_t write_count(std::int64_t thread, const std::string& thread_id, const std::string& checkpoint_id) {
    const record::IdKey key = record::id_key(checkpoint_id);
    auto rows = db.prepare(
        "SELECT thread, checkpoint, count, sum FROM vantorel_checkpoint_write_sets "
        "WHERE thread = ? AND checkpoint = ?");
    rows.bind(1, thread);
    bind_key(rows, 2, key);
    if (!rows.step()) return 0;
    if (rows.integer(0) != thread || rows.bytes(1) != key.bytes || rows.is_blob(1) != key.binary ||
        rows.bytes(3) != record::write_set_sum(thread_id, checkpoint_id, rows.integer(2))) {
      sqlite::damaged(db, "the count of the pending writes of " + checkpoint_name(checkpoint_id, thread_id) +
                              " does not match its checksum");
    }
    return rows.integer(2);
  }

  void put_write_locked(const std::string& thread_id, const std::string& checkpoint_id,
                        const std::string& text) {
    const std::int64_t thread = create_thread_key(thread_id);
    const record::IdKey key = record::id_key(checkpoint_id);
    const std::int64_t ord = write_count(thread, thread_id, checkpoint_id) + 1;
    auto insert = db.prepare(
        "INSERT INTO vantorel_checkpoint_writes (thread, checkpoint, record, sum, ord) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, thread).bind(3, text).bind(5, ord);
    insert.bind_blob(4, record::member_sum(thread_id, checkpoint_id, ord, text));
    bind_key(insert, 2, key).run();
    auto count = db.prepare(
        "INSERT OR REPLACE INTO vantorel_checkpoint_write_sets (thread, checkpoint, count, sum) VALUES (?, ?, ?, ?)");
    count.bind(1, thread).bind(3, ord);
    count.bind_blob(4, record::write_set_sum(thread_id, checkpoint_id, ord));
    bind_key(count, 2, key).run();
  }

  void put_writes_locked(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes) {
    for (const PendingWrite& write : writes) {
      put_write_locked(checkpoint.thread_id, checkpoint.id, codec::encode_write(write));
    }
  }

  std::string latest_id_locked(const std::string& thread_id) {
    const auto thread = thread_key(thread_id);
    if (!thread) return {};
    auto latest = latest_of(*thread);
    return latest ? std::move(latest->second) : std::string();
  }

  // --- reading -----------------------------------------------------------------------------------

  // Large values read during one query, by blob id, each with its digest mark: checkpoints of
  // one thread mostly share them, and each is checked against its digest once.
  using BlobCache = std::map<std::int64_t, std::pair<std::string, json>>;

  const json& blob_value(const record::ChannelIn& channel, BlobCache& cache, const std::string& where,
                         const Row& row) {
    auto it = cache.find(channel.blob);
    if (it == cache.end()) {
      auto rows = db.prepare("SELECT digest, data, sum FROM vantorel_checkpoint_blobs WHERE id = ?");
      rows.bind(1, channel.blob);
      if (!rows.step()) {
        sqlite::damaged(db, "the value of channel " + quoted(channel.name) + " of " + checkpoint_name(row) +
                                " is missing");
      }
      const std::string digest = rows.bytes(0);
      const std::string data = rows.text(1);
      if (rows.is_null(2) ? record::blob_digest(data) != digest : rows.bytes(2) != record::blob_sum(digest, data)) {
        sqlite::damaged(db, "the value of channel " + quoted(channel.name) + " of " + checkpoint_name(row) +
                                " does not match its digest");
      }
      json value;
      try {
        value = codec::decode_value(data, where);
      } catch (const codec::StoredDataCorruptError& error) {
        sqlite::damaged(db, "the value of channel " + quoted(channel.name) + " of " + checkpoint_name(row) +
                                " does not read back: " + error.detail());
      }
      it = cache.emplace(channel.blob, std::make_pair(record::digest_mark(digest), std::move(value))).first;
    }
    // Records written before checksums name a blob by its id alone.
    if (!channel.mark.empty() && channel.mark != it->second.first) {
      sqlite::damaged(db, "the value of channel " + quoted(channel.name) + " of " + checkpoint_name(row) +
                              " is not the one it was saved with");
    }
    return it->second.second;
  }

  // A row whose checksum does not match, or that lost the checksum its record was written with,
  // is damage; rows written before checksums have none to check.
  void check_row(const Row& row) {
    if (row.sum ? *row.sum == record::row_sum(row.seq, row.thread_id, row.id, row.record)
                : !record::needs_sum(row.record)) {
      return;
    }
    sqlite::damaged(db, checkpoint_name(row) +
                            (row.sum ? " does not match its checksum" : " has lost its checksum"));
  }

  Checkpoint assemble(Row row, BlobCache& cache) {
    check_row(row);
    const std::string where = checkpoint_label(row.id, row.seq) + " in " + db.label();
    record::Decoded decoded;
    try {
      decoded = record::decode(row.record, where);
    } catch (const codec::StoredDataCorruptError& error) {
      // A record whose row carries no checksum (a damaged key can run into the record) is
      // damage like any other, and is refused in the same words.
      sqlite::damaged(db, checkpoint_name(row) + " does not read back: " + error.detail());
    }
    Checkpoint checkpoint = std::move(decoded.checkpoint);
    checkpoint.id = row.id;
    checkpoint.thread_id = row.thread_id;
    if (decoded.whole) return checkpoint;
    checkpoint.channel_values = json::object();
    for (record::ChannelIn& channel : decoded.channels) {
      json value = channel.blob == 0 ? std::move(channel.value) : blob_value(channel, cache, where, row);
      append_new_member(checkpoint.channel_values, std::move(channel.name), std::move(value));
    }
    return checkpoint;
  }

  // A thread keeps its key while it has checkpoints (or pending writes): when a search of its
  // range finds none, a damaged page may hide them, so the table's pages are walked in order,
  // which no damaged key can lead astray, before saying none.
  // The index of ids holds every key too, and is walked as well: a page whose cell pointers
  // are damaged hides its rows from the table's own walk.
  void check_none_hidden(std::int64_t thread, const std::string& thread_id) {
    for (const char* sql :
         {"SELECT 1 FROM vantorel_checkpoints NOT INDEXED WHERE +seq BETWEEN ? AND ?",
          "SELECT 1 FROM vantorel_checkpoints INDEXED BY sqlite_autoindex_vantorel_checkpoints_1 "
          "WHERE +seq BETWEEN ? AND ?"}) {
      auto scan = db.prepare(sql);
      scan.bind(1, first_key(thread)).bind(2, last_key(thread));
      if (scan.step()) {
        sqlite::damaged(db, "thread " + quoted(thread_id) +
                                " has checkpoints stored, but the search of its history does not find them");
      }
    }
  }

  // The row of checkpoint `checkpoint_id` with its thread's name, if the file holds it.
  std::optional<Row> row_by_id(const std::string& checkpoint_id) {
    const record::IdKey key = record::id_key(checkpoint_id);
    {
      auto stmt = db.prepare(
          "SELECT c.seq, c.id, t.name, c.record, c.sum FROM vantorel_checkpoints c "
          "JOIN vantorel_checkpoint_threads t ON t.id = c.seq >> 32 WHERE c.id = ?");
      bind_key(stmt, 1, key);
      if (stmt.step()) {
        check_found_id(checkpoint_id, stmt.bytes(1), stmt.is_blob(1), stmt.text(2));
        return Row{stmt.integer(0), checkpoint_id, stmt.text(2), stmt.text(3), sum_of(stmt, 4)};
      }
    }
    auto alone = db.prepare("SELECT 1 FROM vantorel_checkpoints WHERE id = ?");
    bind_key(alone, 1, key);
    if (alone.step()) {
      sqlite::damaged(db, "checkpoint " + printable(checkpoint_id) + " belongs to no thread of the file");
    }
    return std::nullopt;
  }

  std::vector<Checkpoint> assemble_all(std::vector<Row> rows) {
    BlobCache cache;
    std::vector<Checkpoint> out;
    out.reserve(rows.size());
    for (Row& row : rows) out.push_back(assemble(std::move(row), cache));
    return out;
  }

  std::vector<Checkpoint> thread_checkpoints(const std::string& thread_id, std::int64_t limit) {
    Transaction txn(db, false);
    std::vector<Row> rows;
    const auto thread = thread_key(thread_id);
    {
      if (thread) {
        auto stmt = db.prepare(
            "SELECT seq, id, record, sum FROM vantorel_checkpoints WHERE seq BETWEEN ? AND ? "
            "ORDER BY seq DESC LIMIT ?");
        stmt.bind(1, first_key(*thread)).bind(2, last_key(*thread)).bind(3, limit);
        while (stmt.step()) {
          // A search of the thread's keys led out of them (cells of a table page out of order)
          // would hand over another thread's checkpoint.
          if (thread_of(stmt.integer(0)) != *thread) {
            sqlite::damaged(db, "the search of the history of thread " + quoted(thread_id) +
                                    " leads to a checkpoint of another thread");
          }
          rows.push_back({stmt.integer(0), record::id_text(stmt.bytes(1), stmt.is_blob(1)), thread_id,
                          stmt.text(2), sum_of(stmt, 3)});
        }
        if (rows.empty()) {
          checked_thread_key(thread_id);
          check_none_hidden(*thread, thread_id);
        }
      }
    }
    // The search returned every key of the thread from the oldest it listed up.
    const bool cut_short = limit >= 0 && static_cast<std::int64_t>(rows.size()) == limit;
    const std::int64_t from = cut_short ? rows.back().seq : std::numeric_limits<std::int64_t>::min();
    std::vector<Checkpoint> out = assemble_all(std::move(rows));
    if (thread) check_parents_listed(out, *thread, from);
    txn.commit();
    return out;
  }

  // A parent that the thread's history holds at a key the search covered (from `from` up) but
  // that the search returned not is a row hidden by a damaged page. A parent below `from` is
  // beyond a list cut short: a branch can go back to any earlier checkpoint.
  void check_parents_listed(const std::vector<Checkpoint>& listed, std::int64_t thread, std::int64_t from) {
    std::set<std::string> ids;
    for (const Checkpoint& c : listed) ids.insert(c.id);
    for (const Checkpoint& c : listed) {
      if (c.parent_id.empty() || ids.count(c.parent_id) != 0) continue;
      const auto seq = checkpoint_seq(c.parent_id);
      if (seq && thread_of(*seq) == thread && *seq >= from) {
        sqlite::damaged(db, checkpoint_name(c.parent_id, c.thread_id) +
                                " is stored, but the search of its thread's history does not find it");
      }
    }
  }

  std::size_t distinct_values() {
    Transaction txn(db, false);
    std::size_t count = 0;
    {
      auto rows = db.prepare("SELECT count(*) FROM vantorel_checkpoint_blobs");
      rows.step();
      count = static_cast<std::size_t>(rows.integer(0));
    }
    std::set<std::string> small;
    {
      auto rows = db.prepare("SELECT id, record FROM vantorel_checkpoints");
      while (rows.step()) {
        const std::string where =
            "checkpoint " + record::id_text(rows.bytes(0), rows.is_blob(0)) + " in " + db.label();
        for (const record::ChannelIn& channel : record::decode(rows.text(1), where).channels) {
          if (channel.blob == 0) small.insert(dump_stored_json(channel.value));
        }
      }
    }
    txn.commit();
    return count + small.size();
  }

  // SQLite connections do not cross fork(): its locks are the process's, and the child's copy
  // of the connection believes in locks it does not hold. The check comes before the mutex,
  // which another thread may have held at the fork.
  std::unique_lock<std::timed_mutex> lock() const {
    if (opened_in != process_generation()) {
      throw CheckpointIoError("vantorel: the SqliteCheckpointStore of " + db.label() +
                              " was opened before fork(); SQLite connections do not cross "
                              "fork, so open a new SqliteCheckpointStore in this process");
    }
    return lock_interruptibly(mutex);
  }

  mutable std::timed_mutex mutex;
  Database db;
  const std::uint64_t opened_in = process_generation();
  ClaimFile claims{database_file(db)};
  // One thread: the connection is used by one caller at a time anyway.
  PerProcess<asio::thread_pool> io{[] { return std::make_unique<asio::thread_pool>(1); }};
};

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path)
    : impl_(std::make_unique<Impl>(db_path)) {}

SqliteCheckpointStore::~SqliteCheckpointStore() {
  if (impl_->opened_in == process_generation()) return;
  // In a fork child, closing the parent's connection could checkpoint or remove files the
  // parent is using: it is left open, and goes with the process.
  if (asio::thread_pool* here = impl_->io.here()) here->join();
  static_cast<void>(impl_.release());
}

void SqliteCheckpointStore::save(const Checkpoint& checkpoint) {
  check_stored_ids(checkpoint);
  save_with_writes(checkpoint, {});
}

void SqliteCheckpointStore::save_with_writes(const Checkpoint& checkpoint,
                                             const std::vector<PendingWrite>& writes) {
  check_stored_ids(checkpoint);
  auto lock = impl_->lock();
  Transaction txn(impl_->db, true);
  Impl::Head head = impl_->head_of(checkpoint.thread_id);
  const bool moved = impl_->save_locked(checkpoint, head);
  impl_->put_writes_locked(checkpoint, writes);
  txn.commit();
  impl_->remember(checkpoint.thread_id, std::move(head), moved);
}

void SqliteCheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                           const std::vector<PendingWrite>& writes,
                                           const std::string& expected_latest) {
  check_stored_ids(checkpoint);
  auto lock = impl_->lock();
  // BEGIN IMMEDIATE holds the database's write lock from here to the commit: no other process
  // can save between the check and the save.
  Transaction txn(impl_->db, true);
  Impl::Head head = impl_->head_of(checkpoint.thread_id);
  const std::string found = head.latest ? head.latest->second : std::string();
  if (!may_follow(checkpoint, expected_latest, found)) {
    throw conflict(checkpoint, expected_latest, found);
  }
  const bool moved = impl_->save_locked(checkpoint, head);
  impl_->put_writes_locked(checkpoint, writes);
  txn.commit();
  impl_->remember(checkpoint.thread_id, std::move(head), moved);
}

std::string SqliteCheckpointStore::latest_id(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  auto lock = impl_->lock();
  Transaction txn(impl_->db, false);
  std::string id = impl_->latest_id_locked(thread_id);
  txn.commit();
  return id;
}

std::optional<Checkpoint> SqliteCheckpointStore::load_latest(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  auto lock = impl_->lock();
  auto found = impl_->thread_checkpoints(thread_id, 1);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<Checkpoint> SqliteCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  check_stored_id(checkpoint_id, "checkpoint id");
  auto lock = impl_->lock();
  auto& db = impl_->db;
  Transaction txn(db, false);
  std::vector<Row> rows;
  if (auto row = impl_->row_by_id(checkpoint_id)) {
    rows.push_back(std::move(*row));
  } else {
    // Found by the id's index alone: a damaged index page can hide a checkpoint that the
    // thread's history still lists, so the table itself is looked through before saying none.
    auto scan = db.prepare(
        "SELECT t.name FROM vantorel_checkpoints c NOT INDEXED "
        "LEFT JOIN vantorel_checkpoint_threads t ON t.id = c.seq >> 32 WHERE c.id = ?");
    bind_key(scan, 1, record::id_key(checkpoint_id));
    if (scan.step()) {
      sqlite::damaged(db, checkpoint_name(checkpoint_id, scan.is_null(0) ? std::string() : scan.text(0)) +
                              " is stored, but the index of checkpoint ids does not find it");
    }
  }
  std::vector<Checkpoint> found = impl_->assemble_all(std::move(rows));
  txn.commit();
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Checkpoint> SqliteCheckpointStore::list(const std::string& thread_id, int limit) {
  check_stored_id(thread_id, "thread id");
  if (limit == 0) return {};
  auto lock = impl_->lock();
  // SQLite reads a negative LIMIT as "no limit".
  return impl_->thread_checkpoints(thread_id, limit < 0 ? -1 : limit);
}

void SqliteCheckpointStore::delete_thread(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  auto lock = impl_->lock();
  auto& db = impl_->db;
  Transaction txn(db, true);
  impl_->heads.clear();
  // Works from the rows alone, never the records, so a thread whose records are corrupt can
  // still be deleted.
  if (const auto thread = impl_->thread_key(thread_id)) {
    std::set<std::int64_t> blobs;
    {
      auto rows = db.prepare(
          "SELECT DISTINCT blob FROM vantorel_checkpoint_blob_refs WHERE checkpoint BETWEEN ? AND ?");
      rows.bind(1, first_key(*thread)).bind(2, last_key(*thread));
      while (rows.step()) blobs.insert(rows.integer(0));
    }
    db.prepare("DELETE FROM vantorel_checkpoint_blob_refs WHERE checkpoint BETWEEN ? AND ?")
        .bind(1, first_key(*thread))
        .bind(2, last_key(*thread))
        .run();
    db.prepare("DELETE FROM vantorel_checkpoints WHERE seq BETWEEN ? AND ?")
        .bind(1, first_key(*thread))
        .bind(2, last_key(*thread))
        .run();
    db.prepare("DELETE FROM vantorel_checkpoint_writes WHERE thread = ?").bind(1, *thread).run();
    db.prepare("DELETE FROM vantorel_checkpoint_write_sets WHERE thread = ?").bind(1, *thread).run();
    db.prepare("DELETE FROM vantorel_checkpoint_threads WHERE id = ?").bind(1, *thread).run();
    impl_->drop_unreferenced(blobs);
  }
  txn.commit();
}

void SqliteCheckpointStore::put_writes(const std::string& thread_id,
                                       const std::string& checkpoint_id,
                                       const PendingWrite& write) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  const std::string text = codec::encode_write(write);
  auto lock = impl_->lock();
  Transaction txn(impl_->db, true);
  impl_->put_write_locked(thread_id, checkpoint_id, text);
  txn.commit();
}

std::vector<PendingWrite> SqliteCheckpointStore::get_writes(const std::string& thread_id,
                                                            const std::string& checkpoint_id) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  auto lock = impl_->lock();
  Transaction txn(impl_->db, false);
  std::vector<PendingWrite> out;
  const auto thread = impl_->checked_thread_key(thread_id);
  if (thread) {
    // The writes are found by the thread's key and the checkpoint's id: a checkpoint whose row
    // no longer matches the name its key has (names swapped, a damaged key) would hand back
    // another thread's writes, or none, so it is refused as its loads refuse it.
    if (auto row = impl_->row_by_id(checkpoint_id)) impl_->check_row(*row);
    const record::IdKey key = record::id_key(checkpoint_id);
    const std::int64_t count = impl_->write_count(*thread, thread_id, checkpoint_id);
    auto rows = impl_->db.prepare(
        "SELECT thread, checkpoint, ord, record, sum FROM vantorel_checkpoint_writes "
        "WHERE thread = ? AND checkpoint = ? ORDER BY seq");
    rows.bind(1, *thread);
    bind_key(rows, 2, key);
    const std::string where =
        "pending write of checkpoint " + checkpoint_id + " of thread " + thread_id;
    std::int64_t found = 0;
    while (rows.step()) {
      // Cells of the index out of order lead the search to a neighbouring checkpoint's writes;
      // each write is the next of its set, so one the index no longer finds is missed.
      if (rows.integer(0) != *thread || rows.bytes(1) != key.bytes || rows.is_blob(1) != key.binary) {
        sqlite::damaged(impl_->db, "the index of pending writes leads " + checkpoint_name(checkpoint_id, thread_id) +
                                       " to the writes of another checkpoint");
      }
      ++found;
      const std::string text = rows.text(3);
      if (rows.is_null(2) || rows.integer(2) != found || rows.is_null(4) ||
          rows.bytes(4) != record::member_sum(thread_id, checkpoint_id, found, text)) {
        sqlite::damaged(impl_->db, "pending write " + std::to_string(found) + " of " +
                                       checkpoint_name(checkpoint_id, thread_id) +
                                       (found > count ? " is not counted among them"
                                                      : " is missing or does not match its checksum"));
      }
      try {
        out.push_back(codec::decode_write(text, where));
      } catch (const codec::StoredDataCorruptError& error) {
        sqlite::damaged(impl_->db, "a pending write of " + checkpoint_name(checkpoint_id, thread_id) +
                                       " does not read back: " + error.detail());
      }
    }
    if (found != count) {
      sqlite::damaged(impl_->db, checkpoint_name(checkpoint_id, thread_id) + " has " + std::to_string(count) +
                                     " pending writes stored, but the search finds " + std::to_string(found));
    }
    const bool any = found != 0;
    if (!any) {
      // As for checkpoint ids: a damaged index page must not hide a write. The table holds only
      // the writes of steps not yet saved, so looking through it costs little.
      auto scan = impl_->db.prepare(
          "SELECT 1 FROM vantorel_checkpoint_writes NOT INDEXED WHERE thread = ? AND checkpoint = ?");
      scan.bind(1, *thread);
      bind_key(scan, 2, record::id_key(checkpoint_id));
      if (scan.step()) {
        sqlite::damaged(impl_->db, "pending writes of " + checkpoint_name(checkpoint_id, thread_id) +
                                       " are stored, but the index of pending writes does not find them");
      }
    }
  }
  txn.commit();
  return out;
}

void SqliteCheckpointStore::clear_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  auto lock = impl_->lock();
  Transaction txn(impl_->db, true);
  if (const auto thread = impl_->thread_key(thread_id)) {
    for (const char* sql : {"DELETE FROM vantorel_checkpoint_writes WHERE thread = ? AND checkpoint = ?",
                            "DELETE FROM vantorel_checkpoint_write_sets WHERE thread = ? AND checkpoint = ?"}) {
      auto remove = impl_->db.prepare(sql);
      remove.bind(1, *thread);
      bind_key(remove, 2, record::id_key(checkpoint_id)).run();
    }
  }
  txn.commit();
}

std::size_t SqliteCheckpointStore::blob_count() const {
  auto lock = impl_->lock();
  return impl_->distinct_values();
}

asio::thread_pool& SqliteCheckpointStore::io_pool() { return impl_->io.get(); }

std::unique_ptr<ProcessClaim> SqliteCheckpointStore::claim_across_processes(
    const std::string& thread_id) {
  return impl_->claims.claim(thread_id);
}

// A lock on a local file never waits: taken in place, not on the I/O thread.
asio::awaitable<std::unique_ptr<ProcessClaim>> SqliteCheckpointStore::claim_across_processes_async(
    const std::string& thread_id) {
  co_return impl_->claims.claim(thread_id);
}

}  // namespace vantorel::graph
