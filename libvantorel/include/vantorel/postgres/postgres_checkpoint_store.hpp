#pragma once
// A durable, multi-process checkpoint store in PostgreSQL, through libpq.
//
// Tables carry the `vantorel_` prefix and follow the SQLite store's layout: one row per
// checkpoint, one row per (checkpoint, channel) naming a content-addressed value blob, and the
// pending writes. Every statement is parameterised. Each operation is one transaction on one
// pooled connection; saves take a shared advisory lock and blob collection an exclusive one, so a
// blob is never collected while a concurrent save still links to it. Saves of one thread also
// take an advisory lock on the thread, which orders them across processes and lets
// save_if_latest check the thread's latest checkpoint and save in one transaction.
//
// Pool: `pool_size` connections opened eagerly by the constructor. A connection found broken
// (server restart, terminated backend, network failure) is replaced, counted in
// reconnect_count(), and the operation retried once when retrying cannot apply it twice.
//
// Thread-safety: every operation may be called from any thread; a call waits for a free pooled
// connection. The asynchronous forms run on the store's I/O threads (one per connection).
// Secrets: the connection string's password never appears in an error message.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantorel/checkpoint/blocking_checkpoint_store.hpp"

namespace vantorel::graph {

class PostgresCheckpointStore : public BlockingCheckpointStore {
 public:
  // Opens `pool_size` connections to `conn_str` (a libpq URI or key=value string) and creates or
  // checks the schema. Throws std::invalid_argument for a pool size of 0 and CheckpointIoError
  // (or CheckpointCorruptError for a foreign schema) when the database cannot be used.
  PostgresCheckpointStore(const std::string& conn_str, std::uint64_t pool_size);
  ~PostgresCheckpointStore() override;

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
  void save_if_latest(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                      const std::string& expected_latest) override;
  // Takes the engine's shared channel values, so saving a step copies no unchanged value.
  bool accepts_shared_values() const override { return true; }
  bool keeps_pending_writes() const override { return true; }
  // A session-level advisory lock on a connection of the store's own, which the server drops
  // when this process (its session) ends. The asynchronous form runs on the store's I/O threads.
  std::unique_ptr<ProcessClaim> claim_across_processes(const std::string& thread_id) override;

  // Number of connections in the pool. Reads the object without a lock.
  std::uint64_t pool_size() const { return static_cast<std::uint64_t>(slot_count_); }
  // Cumulative number of pooled connections replaced after being found broken.
  std::uint64_t reconnect_count() const { return reconnects_.load(std::memory_order_relaxed); }
  // Number of distinct channel-value blobs currently held.
  std::size_t blob_count() const;

 private:
  asio::thread_pool& io_pool() override;

  struct Impl;
  std::size_t slot_count_ = 0;
  std::atomic<std::uint64_t> reconnects_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::graph
