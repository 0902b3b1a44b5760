#pragma once
// A durable checkpoint store in one SQLite file, shared safely by several processes.
//
// Layout (tables prefixed `vantorel_`, schema version 3): a meta table with the schema version,
// thread ids as small integers, one row per checkpoint holding every field in one record, and
// the pending writes. Small channel values (up to 64 bytes of text) live in the checkpoint's
// record; larger ones in content-addressed blobs that every checkpoint holding the same value
// shares. A channel whose version is unchanged from the parent checkpoint reuses the parent's
// blob without re-encoding it, so a save costs in proportion to the changed channels. A file
// written with schema version 1 is rewritten in version 3 when opened, in one transaction:
// either all of it is upgraded or none of it (a row that cannot be read stops the upgrade and
// names the checkpoint). A file of version 2 gains the checksum columns in place; its rows keep
// none and read as before.
//
// Verification: every read checks what it reads. A checkpoint's row carries a checksum of its
// record, its key, its thread's name and its id; a pending write's row one of its record,
// thread and checkpoint id; a blob's row one of its data and digest (a blob written before
// checksums is checked against its digest), and the record names each blob by a digest mark.
// A mismatch, a missing blob, or a checkpoint, thread or pending write that the table holds but
// a search no longer finds (a parent missing from its thread's history included), throws
// CheckpointCorruptError saying the file "is damaged" and naming the thread and checkpoint
// (sqlite::damaged), never a wrong value or none.
//
// Durability: WAL journal with synchronous=FULL; every operation is one transaction (a
// checkpoint with its pending writes included), so a process killed at any point, or the
// machine losing power once a save has returned, leaves either all of a save or none of it.
// Writers take the write lock up front (BEGIN IMMEDIATE) and wait up to the busy timeout for
// other processes.
//
// Thread-safety: every operation may be called from any thread; one connection per store,
// guarded by a mutex. The asynchronous forms run on the store's own I/O thread, except inside a
// blocking call (see BlockingCheckpointStore), whose own thread runs them.
// Errors: CheckpointIoError when the database fails, CheckpointCorruptError when its contents
// cannot be read back (also a file that is not SQLite or a schema of another program or version).

#include <cstddef>
#include <memory>
#include <string>

#include "vantorel/checkpoint/blocking_checkpoint_store.hpp"

namespace vantorel::graph {

class SqliteCheckpointStore : public BlockingCheckpointStore {
 public:
  // Opens (creating when missing) `db_path`, or an in-memory database for ":memory:", and
  // creates or checks the schema. Throws instead of returning a store that cannot work.
  explicit SqliteCheckpointStore(const std::string& db_path);
  ~SqliteCheckpointStore() override;

  void save(const Checkpoint& checkpoint) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
  void delete_thread(const std::string& thread_id) override;
  void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                  const PendingWrite& write) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                       const std::string& checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override;
  void save_with_writes(const Checkpoint& checkpoint,
                        const std::vector<PendingWrite>& writes) override;
  std::string latest_id(const std::string& thread_id) override;
  // The check and the save share one write transaction, so it holds across processes.
  void save_if_latest(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                      const std::string& expected_latest) override;
  // Takes the engine's shared channel values, so saving a step copies no unchanged value.
  bool accepts_shared_values() const override { return true; }
  bool keeps_pending_writes() const override { return true; }
  // A lock on the file "<database>-claims", which the kernel drops when this process ends.
  std::unique_ptr<ProcessClaim> claim_across_processes(const std::string& thread_id) override;
  asio::awaitable<std::unique_ptr<ProcessClaim>> claim_across_processes_async(
      const std::string& thread_id) override;

  // Number of distinct channel values currently held: the blobs of large values, and the
  // distinct small values kept inside checkpoint records. Reads every record.
  std::size_t blob_count() const;

 private:
  asio::thread_pool& io_pool() override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::graph
