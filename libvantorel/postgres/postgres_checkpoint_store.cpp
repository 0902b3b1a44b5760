/*
 * Stores checkpoints, their channel values and pending writes in PostgreSQL tables, each public
 * method running one unit of work on the calling process's connection pool. A checkpoint is one
 * record row plus ordered channel rows that point by digest into a blobs table, where each
 * distinct value is kept once. Saves hold a shared advisory lock and collection of unreferenced
 * blobs holds the exclusive form of the same key, so no collection overlaps a save's transaction.
 * The constructor checks or creates the schema before any other call can run; cross-process claims
 * go to a separate ClaimSession.
 */
#include "vantorel/postgres/postgres_checkpoint_store.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "pg_pool.hpp"
#include "pg_thread_claims.hpp"
#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/checkpoint/checkpoint_id.hpp"
#include "vantorel/core/per_process.hpp"

namespace vantorel::graph {

namespace codec = checkpoint_codec;
using postgres::Connection;
using postgres::Param;

namespace {

// Advisory lock keys: schema creation, and saves (shared) against blob collection (exclusive).
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7364812901)";
// The shared lock lets many saves run at once but waits for any collection in progress; being
// transaction-level, it ends at COMMIT or rollback.
constexpr const char* kBeginSave = "BEGIN; SELECT pg_advisory_xact_lock_shared(7364812902)";
constexpr const char* kBeginCollect = "BEGIN; SELECT pg_advisory_xact_lock(7364812902)";
// Read-only repeatable read gives the record query and the channel/blob query in read_checkpoints
// one snapshot, so a save that commits between them cannot make the records and the channel rows
// disagree.
constexpr const char* kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// Serialises the saves of one thread until their transactions end. Two-key advisory locks live
// apart from the one-key locks above; threads whose names hash alike merely wait for each other.
constexpr const char* kLockThread = "SELECT pg_advisory_xact_lock(7364813, hashtext($1))";
// Latest means the highest seq of the thread's rows.
constexpr const char* kLatestId =
    "SELECT id FROM vantorel_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1";

// The thread's latest checkpoint id, empty when it has none. Under the thread's lock (taken
// first) this statement's snapshot already holds every committed save of the thread.
std::string latest_id_in(Connection& conn, const std::string& thread_id) {
  auto rows = conn.exec(kLatestId, {thread_id});
  return rows.rows() == 0 ? std::string() : rows.text(0, 0);
}

// Runs as one transaction under a transaction-level advisory lock, so two processes starting
// against an empty schema do not both create tables: the second waits, then finds the first's
// tables and meta rows.
void create_schema(Connection& conn) {
  conn.exec_script("BEGIN");
  conn.exec(kSchemaLock);
  // Counts only ordinary or partitioned tables in the current schema; tables of the same names in
  // other schemas on the search path are not seen.
  const std::string find_tables =
      "SELECT c.relname FROM pg_class c WHERE c.relkind IN ('r', 'p') AND "
      "c.relnamespace = current_schema()::regnamespace AND c.relname IN (" +
      std::string(codec::kTableNames) + ")";
  auto tables = conn.exec(find_tables.c_str());
  bool have_meta = false;
  for (int row = 0; row < tables.rows(); ++row) {
    if (tables.text(row, 0) == "vantorel_checkpoint_meta") have_meta = true;
  }
  std::map<std::string, std::string> meta;
  if (have_meta) {
    auto rows = conn.exec("SELECT key, value FROM vantorel_checkpoint_meta");
    for (int row = 0; row < rows.rows(); ++row) meta[rows.text(row, 0)] = rows.text(row, 1);
  }
  // Tables are created and the format and version rows written only when check_schema returns
  // true; both happen in this transaction, so no other process sees tables without their meta
  // rows.
  if (codec::check_schema(have_meta, tables.rows() > 0, meta, "the PostgreSQL database",
                          "Use another database or schema")) {
    conn.exec_script(
        codec::schema_sql("BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "").c_str());
    conn.exec(
        "INSERT INTO vantorel_checkpoint_meta (key, value) VALUES ('schema_format', $1), "
        "('schema_version', $2)",
        {codec::kSchemaFormat, std::to_string(codec::kSchemaVersion)});
  }
  // The commit also releases kSchemaLock.
  conn.commit();
}

// Returns whether a checkpoint with the same id was replaced, leaving blobs to collect.
bool save_in(Connection& conn, const Checkpoint& checkpoint) {
  // Taken before any read in the transaction, so the statements below see every save of this
  // thread that committed before it.
  conn.exec(kLockThread, {checkpoint.thread_id});
  // An id saved again keeps its place in its own thread's history, and moves to the end of
  // another thread's: its row is made afresh there, with a new key.
  auto moved = conn.exec("DELETE FROM vantorel_checkpoints WHERE id = $1 AND thread_id <> $2 RETURNING 1",
                         {checkpoint.id, checkpoint.thread_id});
  // The parent's channel links by channel name, handed to for_each_channel_row; it stays empty for
  // a checkpoint with no parent.
  std::map<std::string, codec::ChannelLink> parent;
  if (!checkpoint.parent_id.empty()) {
    auto rows = conn.exec(
        "SELECT channel, version, digest FROM vantorel_checkpoint_channels "
        "WHERE checkpoint_id = $1",
        {checkpoint.parent_id});
    for (int row = 0; row < rows.rows(); ++row) {
      parent[rows.text(row, 0)] = {rows.text(row, 1), rows.text(row, 2)};
    }
  }
  // In PostgreSQL xmax is zero on a freshly inserted row and nonzero on one rewritten by ON
  // CONFLICT DO UPDATE, so "t" means a row with this id already existed.
  auto upsert = conn.exec(
      "INSERT INTO vantorel_checkpoints (id, thread_id, record) VALUES ($1, $2, $3) "
      "ON CONFLICT (id) DO UPDATE SET thread_id = EXCLUDED.thread_id, record = EXCLUDED.record "
      "RETURNING (xmax <> 0)",
      {checkpoint.id, checkpoint.thread_id, codec::encode_record(checkpoint)});
  // For example, saving id A again in the same thread deletes nothing and the upsert returns "t",
  // so replaced is true; a new id deletes nothing and returns "f", so it is false.
  const bool replaced = moved.rows() != 0 || (upsert.rows() == 1 && upsert.text(0, 0) == "t");
  // The old channel rows go before the new ones are inserted; the blobs they pointed at may now be
  // unreferenced, which is why callers collect when this returns true.
  if (replaced) {
    conn.exec("DELETE FROM vantorel_checkpoint_channels WHERE checkpoint_id = $1",
              {checkpoint.id});
  }
  // Such a checkpoint gets no channel rows or blobs, but a replaced one still reports true so the
  // blobs of the row it overwrote are collected.
  if (codec::record_keeps_values(checkpoint)) return replaced;

  // One statement for the new blobs and one for the channel rows, whatever the channel count.
  json blobs = json::array();
  json links = json::array();
  // ord records the channel order that read_checkpoints restores with ORDER BY c.ord.
  std::int64_t ord = 0;
  // A channel row's version is what a child compares to share the row's value unhashed: only a
  // run's checkpoint holds the values its versions name. One saved by hand (also one saved again
  // in place over a run's) keeps none there, so no child takes its value for the run's own; the
  // versions it reads back are in its record.
  const bool by_run = codec::versions_follow_values(checkpoint);
  codec::for_each_channel_row(
      checkpoint, parent,
      [&](const std::string& channel, const codec::ChannelLink& link,
          std::optional<std::string>& blob) {
        // Every channel gets a link, but a blob entry only when the callback hands one over; its
        // text is moved out rather than copied.
        if (blob) blobs.push_back(json{{"d", link.digest}, {"t", std::move(*blob)}});
        links.push_back(
            json{{"o", ord++}, {"c", channel}, {"v", by_run ? link.version : ""}, {"d", link.digest}});
      });
  // No channels means neither insert is issued.
  if (links.empty()) return replaced;
  if (!blobs.empty()) {
    // A digest already stored, by an earlier save or a concurrent one, stays a single row; the
    // shared lock keeps collection from removing it before this transaction's channel rows commit.
    conn.exec(
        "INSERT INTO vantorel_checkpoint_blobs (digest, data) "
        "SELECT e->>'d', e->>'t' FROM json_array_elements($1::json) AS e "
        "ON CONFLICT (digest) DO NOTHING",
        {dump_json(blobs)});
  }
  // All links travel as one JSON parameter; ord is cast back to integer on the way in.
  conn.exec(
      "INSERT INTO vantorel_checkpoint_channels (checkpoint_id, ord, channel, version, digest) "
      "SELECT $1, (e->>'o')::integer, e->>'c', e->>'v', e->>'d' "
      "FROM json_array_elements($2::json) AS e",
      {checkpoint.id, dump_json(links)});
  return replaced;
}

// Appends a row with no uniqueness check, so the same write put twice is stored twice; get_writes
// reads them back ordered by seq.
void put_write_in(Connection& conn, const std::string& thread_id,
                  const std::string& checkpoint_id, const PendingWrite& write) {
  conn.exec(
      "INSERT INTO vantorel_checkpoint_writes (thread_id, checkpoint_id, record) "
      "VALUES ($1, $2, $3)",
      {thread_id, checkpoint_id, codec::encode_write(write)});
}

// Deletes every blob no channel row references; callers run it under kBeginCollect, so no save is
// between writing a blob and writing the channel row that references it.
void collect_garbage(Connection& conn) {
  conn.exec(
      "DELETE FROM vantorel_checkpoint_blobs b WHERE NOT EXISTS (SELECT 1 FROM "
      "vantorel_checkpoint_channels c WHERE c.digest = b.digest)");
}

// Collection needs the exclusive lock, which a save holding the shared one cannot take without
// risking a deadlock with another save, so it runs as a transaction of its own afterwards.
void collect_garbage_after(postgres::Pool& pool) {
  // This runs only after the save has committed, so an error thrown here leaves the save in place
  // even though the caller sees the exception.
  pool.run(true, [](Connection& conn) {
    conn.exec_script(kBeginCollect);
    collect_garbage(conn);
    conn.commit();
  });
}

// Reads the checkpoints the query selects (columns id, record) with their channel values.
std::vector<Checkpoint> read_checkpoints(Connection& conn, const char* sql,
                                         std::initializer_list<Param> params) {
  auto rows = conn.exec(sql, params);
  std::vector<Checkpoint> out;
  // No records means the second query is skipped.
  if (rows.rows() == 0) return out;
  json ids = json::array();
  std::map<std::string, std::size_t> index;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    std::string id = rows.text(row, 0);
    out.push_back(codec::decode_record(rows.text(row, 1), "checkpoint " + id));
    index[id] = out.size() - 1;
    ids.push_back(std::move(id));
  }
  auto values = conn.exec(
      "SELECT c.checkpoint_id, c.channel, b.data, b.digest IS NULL "
      "FROM vantorel_checkpoint_channels c "
      "LEFT JOIN vantorel_checkpoint_blobs b ON b.digest = c.digest "
      "WHERE c.checkpoint_id IN (SELECT json_array_elements_text($1::json)) "
      "ORDER BY c.checkpoint_id, c.ord",
      {dump_json(ids)});
  for (int row = 0; row < values.rows(); ++row) {
    const std::string id = values.text(row, 0);
    const std::string where = "checkpoint " + id;
    if (values.text(row, 3) == "t") {
      throw codec::missing_value_error(where, values.text(row, 1));
    }
    // index.at finds each row's checkpoint; the query selects only the ids collected above.
    Checkpoint& checkpoint = out[index.at(id)];
    append_new_member(checkpoint.channel_values, values.text(row, 1),
                      codec::decode_value(values.text(row, 2), where));
  }
  return out;
}

}  // namespace

struct PostgresCheckpointStore::Impl {
  Impl(const std::string& conn_str, std::size_t size, std::atomic<std::uint64_t>& reconnects)
      : connections([conn_str, size, &reconnects] {
          return std::make_unique<postgres::Pool>(conn_str, size, reconnects);
        }),
        io([size] { return std::make_unique<asio::thread_pool>(size); }) {}
  // join() waits for the io pool's queued work before the pool is destroyed; it runs only when
  // here() yields a pool.
  ~Impl() {
    if (asio::thread_pool* here = io.here()) here->join();
  }

  // libpq connections do not cross fork(): a fork child opens its own rather than talk over
  // the parent's sockets, and never closes the parent's (that would end the parent's sessions).
  postgres::Pool& pool() { return connections.get(); }

  PerProcess<postgres::Pool> connections;
  PerProcess<asio::thread_pool> io;
  // Set by the constructor only after the schema check succeeds.
  std::unique_ptr<postgres::ClaimSession> claims;
};

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str,
                                                 std::uint64_t pool_size) {
  // Zero is rejected before any connection is attempted.
  if (pool_size == 0) {
    throw std::invalid_argument(
        "vantorel: PostgresCheckpointStore needs a pool_size of at least 1");
  }
  slot_count_ = static_cast<std::size_t>(pool_size);
  impl_ = std::make_unique<Impl>(conn_str, slot_count_, reconnects_);
  // A schema error throws from the constructor here, before any ClaimSession exists.
  impl_->pool().run(true, create_schema);
  // The claim session connects only at the first claim, not here.
  impl_->claims = std::make_unique<postgres::ClaimSession>(conn_str);
}

std::unique_ptr<ProcessClaim> PostgresCheckpointStore::claim_across_processes(
    const std::string& thread_id) {
  return impl_->claims->claim(thread_id);
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) {
  // Ids are checked before any connection is used.
  check_stored_ids(checkpoint);
  bool replaced = false;
  impl_->pool().run(true, [&](Connection& conn) {
    conn.exec_script(kBeginSave);
    replaced = save_in(conn, checkpoint);
    conn.commit();
  });
  // A save under a new id removes no channel rows, so only a replacement pays for the exclusive
  // lock.
  if (replaced) collect_garbage_after(impl_->pool());
}

void PostgresCheckpointStore::save_with_writes(const Checkpoint& checkpoint,
                                               const std::vector<PendingWrite>& writes) {
  check_stored_ids(checkpoint);
  bool replaced = false;
  // The pool's first argument is true only when no writes are appended, the value save passes and
  // put_writes never does.
  impl_->pool().run(writes.empty(), [&](Connection& conn) {
    conn.exec_script(kBeginSave);
    replaced = save_in(conn, checkpoint);
    for (const PendingWrite& write : writes) {
      put_write_in(conn, checkpoint.thread_id, checkpoint.id, write);
    }
    conn.commit();
  });
  if (replaced) collect_garbage_after(impl_->pool());
}

void PostgresCheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                             const std::vector<PendingWrite>& writes,
                                             const std::string& expected_latest) {
  check_stored_ids(checkpoint);
  bool replaced = false;
  // A save repeated after a lost COMMIT finds itself as the latest and is accepted.
  impl_->pool().run(writes.empty(), [&](Connection& conn) {
    conn.exec_script(kBeginSave);
    // Taken before reading the latest id, so no other save of this thread can commit between the
    // check and the insert; save_in takes the same lock again in this transaction, which
    // PostgreSQL grants to the session that already holds it.
    conn.exec(kLockThread, {checkpoint.thread_id});
    const std::string found = latest_id_in(conn, checkpoint.thread_id);
    if (!may_follow(checkpoint, expected_latest, found)) {
      throw conflict(checkpoint, expected_latest, found);
    }
    replaced = save_in(conn, checkpoint);
    for (const PendingWrite& write : writes) {
      put_write_in(conn, checkpoint.thread_id, checkpoint.id, write);
    }
    conn.commit();
  });
  if (replaced) collect_garbage_after(impl_->pool());
}

std::string PostgresCheckpointStore::latest_id(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  std::string id;
  // One statement outside an explicit transaction.
  impl_->pool().run(true, [&](Connection& conn) { id = latest_id_in(conn, thread_id); });
  return id;
}

std::optional<Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  std::vector<Checkpoint> found;
  impl_->pool().run(true, [&](Connection& conn) {
    conn.exec_script(kBeginRead);
    found = read_checkpoints(conn,
                             "SELECT id, record FROM vantorel_checkpoints WHERE thread_id = $1 "
                             "ORDER BY seq DESC LIMIT 1",
                             {thread_id});
    conn.commit();
  });
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<Checkpoint> PostgresCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  check_stored_id(checkpoint_id, "checkpoint id");
  std::vector<Checkpoint> found;
  impl_->pool().run(true, [&](Connection& conn) {
    conn.exec_script(kBeginRead);
    found = read_checkpoints(conn, "SELECT id, record FROM vantorel_checkpoints WHERE id = $1",
                             {checkpoint_id});
    conn.commit();
  });
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id, int limit) {
  check_stored_id(thread_id, "thread id");
  // Zero returns an empty list without a query.
  if (limit == 0) return {};
  std::vector<Checkpoint> found;
  // A NULL limit is no limit.
  std::optional<std::string> limit_text;
  // A negative limit leaves limit_text empty, so it binds NULL: limit 3 binds "3" and returns the
  // three newest, limit -1 returns them all, newest first.
  if (limit > 0) limit_text = std::to_string(limit);
  impl_->pool().run(true, [&](Connection& conn) {
    conn.exec_script(kBeginRead);
    found = read_checkpoints(conn,
                             "SELECT id, record FROM vantorel_checkpoints WHERE thread_id = $1 "
                             "ORDER BY seq DESC LIMIT $2::bigint",
                             {thread_id, limit_text ? Param(*limit_text) : Param()});
    conn.commit();
  });
  return found;
}

void PostgresCheckpointStore::delete_thread(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  impl_->pool().run(true, [&](Connection& conn) {
    // The exclusive lock is needed because this transaction collects blobs itself.
    conn.exec_script(kBeginCollect);
    conn.exec("DELETE FROM vantorel_checkpoint_writes WHERE thread_id = $1", {thread_id});
    // Channel rows go before their checkpoints because the subquery finds them through
    // vantorel_checkpoints.
    conn.exec(
        "DELETE FROM vantorel_checkpoint_channels WHERE checkpoint_id IN "
        "(SELECT id FROM vantorel_checkpoints WHERE thread_id = $1)",
        {thread_id});
    conn.exec("DELETE FROM vantorel_checkpoints WHERE thread_id = $1", {thread_id});
    collect_garbage(conn);
    conn.commit();
  });
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id,
                                         const PendingWrite& write) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  // The only method that passes false with no save alongside.
  impl_->pool().run(false, [&](Connection& conn) {
    conn.exec_script("BEGIN");
    put_write_in(conn, thread_id, checkpoint_id, write);
    conn.commit();
  });
}

std::vector<PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& checkpoint_id) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  std::vector<PendingWrite> out;
  impl_->pool().run(true, [&](Connection& conn) {
    // Cleared first so that, if the pool runs the callback again, rows from an earlier attempt are
    // not kept twice.
    out.clear();
    auto rows = conn.exec(
        "SELECT record FROM vantorel_checkpoint_writes WHERE thread_id = $1 AND "
        "checkpoint_id = $2 ORDER BY seq",
        {thread_id, checkpoint_id});
    const std::string where =
        "pending write of checkpoint " + checkpoint_id + " of thread " + thread_id;
    for (int row = 0; row < rows.rows(); ++row) {
      out.push_back(codec::decode_write(rows.text(row, 0), where));
    }
  });
  return out;
}

void PostgresCheckpointStore::clear_writes(const std::string& thread_id,
                                           const std::string& checkpoint_id) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  // A single autocommitted statement; no lock is taken.
  impl_->pool().run(true, [&](Connection& conn) {
    conn.exec("DELETE FROM vantorel_checkpoint_writes WHERE thread_id = $1 AND checkpoint_id = $2",
              {thread_id, checkpoint_id});
  });
}

std::size_t PostgresCheckpointStore::blob_count() const {
  std::size_t count = 0;
  impl_->pool().run(true, [&](Connection& conn) {
    auto rows = conn.exec("SELECT count(*) FROM vantorel_checkpoint_blobs");
    // count(*) arrives as text and is parsed with stoull.
    count = static_cast<std::size_t>(std::stoull(rows.text(0, 0)));
  });
  return count;
}

// The calling process's io thread pool, made with as many threads as the connection pool has
// slots.
asio::thread_pool& PostgresCheckpointStore::io_pool() { return impl_->io.get(); }

}  // namespace vantorel::graph
