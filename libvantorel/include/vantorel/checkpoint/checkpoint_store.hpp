#pragma once
// The checkpoint persistence interface of the engine.
//
// Thread-safety: an implementation must allow concurrent calls from several threads (the engine
// calls a store from the caller's thread, the async runtime thread and its worker threads).
// Errors: operations throw std::runtime_error (or a subclass) on storage failure; a failed save
// leaves what was stored before untouched.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vantorel/checkpoint/checkpoint.hpp"
#include "vantorel/checkpoint/thread_claim.hpp"

namespace vantorel::graph {

// Another run, resume or state edit of the same thread got there first: a conditional save found
// that the thread had moved on, or the thread is claimed in this process. Nothing was stored.
class CheckpointConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CheckpointStore {
 public:
  CheckpointStore() = default;
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;
  virtual ~CheckpointStore();

  // Stores `checkpoint` under its id, replacing a checkpoint with the same id.
  // The base object stores nothing: save, the loads, list and delete_thread throw
  // std::logic_error naming the operation; the pending-write operations do nothing.
  virtual void save(const Checkpoint& checkpoint);
  // The most recently saved checkpoint of the thread, if any.
  virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
  virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
  // The thread's checkpoints, newest first; at most `limit` of them, all of them when `limit`
  // is negative.
  virtual std::vector<Checkpoint> list(const std::string& thread_id, int limit);
  // Removes the thread's checkpoints and pending writes.
  virtual void delete_thread(const std::string& thread_id);

  // Asynchronous forms. The defaults complete by way of the synchronous operations on the
  // awaiting thread, so a store that overrides only the synchronous ones serves every path.
  // Reference arguments must stay alive until the awaitable completes (await it at once).
  virtual asio::awaitable<void> save_async(const Checkpoint& checkpoint);
  virtual asio::awaitable<std::optional<Checkpoint>> load_latest_async(const std::string& thread_id);
  virtual asio::awaitable<std::optional<Checkpoint>> load_by_id_async(
      const std::string& checkpoint_id);
  virtual asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id,
                                                              int limit);
  virtual asio::awaitable<void> delete_thread_async(const std::string& thread_id);

  // Appends `write` to the pending writes recorded against checkpoint `checkpoint_id`.
  virtual void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                          const PendingWrite& write);
  // The pending writes of that checkpoint, in the order they were put.
  virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                               const std::string& checkpoint_id);
  virtual void clear_writes(const std::string& thread_id, const std::string& checkpoint_id);

  virtual asio::awaitable<void> put_writes_async(const std::string& thread_id,
                                                 const std::string& checkpoint_id,
                                                 const PendingWrite& write);
  virtual asio::awaitable<std::vector<PendingWrite>> get_writes_async(
      const std::string& thread_id, const std::string& checkpoint_id);
  virtual asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                                   const std::string& checkpoint_id);

  // Whether put_writes keeps what it is given, for get_writes to return until clear_writes.
  // Default false, as the base object keeps nothing; the built-in stores keep them. For a store
  // that keeps none, the engine keeps a step's writes inside the checkpoint's own record, so a
  // paused or failed step's finished work survives with every store.
  virtual bool keeps_pending_writes() const { return false; }

  // Whether save() and save_with_writes() take checkpoints whose values come in
  // shared_channel_values instead of channel_values. Default false. Reads always return
  // channel_values.
  virtual bool accepts_shared_values() const { return false; }

  // Saves `checkpoint` and records `writes` against it, as one unit: a durable store does both
  // in one transaction, so a crash never leaves the checkpoint without its writes. The engine
  // uses it for an interrupted step, whose finished tasks' writes must survive with the
  // checkpoint. The default calls save and then put_writes for each write.
  virtual void save_with_writes(const Checkpoint& checkpoint,
                                const std::vector<PendingWrite>& writes);
  virtual asio::awaitable<void> save_with_writes_async(const Checkpoint& checkpoint,
                                                       const std::vector<PendingWrite>& writes);

  // The id of the thread's latest checkpoint; empty when it has none. The default loads the
  // latest checkpoint; the built-in stores read only its id.
  virtual std::string latest_id(const std::string& thread_id);
  virtual asio::awaitable<std::string> latest_id_async(const std::string& thread_id);

  // save_with_writes, done only while the thread's latest checkpoint is `expected_latest` (empty:
  // the thread has none) or `checkpoint` itself (a save being repeated); otherwise it throws
  // CheckpointConflictError and stores nothing. The engine saves every checkpoint this way, so
  // two runs of one thread never both continue from the same checkpoint. The built-in stores
  // check and save in one transaction, which holds across processes for the durable ones. The
  // default checks with latest_id() before saving: atomic only against callers that hold the
  // thread's claim in this process.
  virtual void save_if_latest(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                              const std::string& expected_latest);
  virtual asio::awaitable<void> save_if_latest_async(const Checkpoint& checkpoint,
                                                     const std::vector<PendingWrite>& writes,
                                                     const std::string& expected_latest);

  // The threads claimed on this store in this process (see ThreadClaim).
  ThreadClaims& thread_claims() noexcept { return claims_; }

  // Claims `thread_id` against every other process, and every other store object, that uses the
  // same storage, for as long as the returned claim lives; nullptr when another holds it. A
  // claim lasts no longer than its process: one whose process died is free to take. Called
  // while this process's claim of the thread (thread_claims) is held. The default claims nothing
  // beyond this process (a store that one process alone uses needs no more).
  virtual std::unique_ptr<ProcessClaim> claim_across_processes(const std::string& thread_id);
  // The same, for a coroutine; the default calls claim_across_processes.
  virtual asio::awaitable<std::unique_ptr<ProcessClaim>> claim_across_processes_async(
      const std::string& thread_id);

 protected:
  // The error save_if_latest throws when the thread's latest checkpoint is `found`.
  static CheckpointConflictError conflict(const Checkpoint& checkpoint,
                                          const std::string& expected_latest,
                                          const std::string& found);
  // Whether save_if_latest may store `checkpoint` when the thread's latest checkpoint is `found`.
  static bool may_follow(const Checkpoint& checkpoint, const std::string& expected_latest,
                         const std::string& found) {
    return found == expected_latest || found == checkpoint.id;
  }

 private:
  ThreadClaims claims_;
};

}  // namespace vantorel::graph
