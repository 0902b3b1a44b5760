/*
 * Gives CheckpointStore its default behaviour. The five core operations throw logic_error until a
 * subclass overrides them, and the pending-write operations do nothing or return empty.
 * save_with_writes, latest_id and save_if_latest are built by calling save, put_writes and
 * load_latest, so a store that overrides only those still gets the composite operations. Each
 * async variant runs its sync counterpart inline inside the coroutine and then co_returns, so it
 * blocks the awaiting coroutine for the length of the call. claim_across_processes returns a plain
 * ProcessClaim by default.
 */
#include "vantorel/checkpoint/checkpoint_store.hpp"

#include <stdexcept>

namespace vantorel::graph {

namespace {

// Marked [[noreturn]] so the value-returning stubs below can end on this call without a return
// statement.
[[noreturn]] void not_implemented(const char* operation) {
  throw std::logic_error(std::string("vantorel: CheckpointStore::") + operation +
                         " is not implemented by this store; use a concrete store such as "
                         "InMemoryCheckpointStore");
}

}  // namespace

CheckpointStore::~CheckpointStore() = default;

void CheckpointStore::save(const Checkpoint&) { not_implemented("save"); }
std::optional<Checkpoint> CheckpointStore::load_latest(const std::string&) {
  not_implemented("load_latest");
}
std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string&) {
  not_implemented("load_by_id");
}
std::vector<Checkpoint> CheckpointStore::list(const std::string&, int) { not_implemented("list"); }
void CheckpointStore::delete_thread(const std::string&) { not_implemented("delete_thread"); }

// By default a write passed to put_writes is dropped and get_writes returns nothing. A store that
// does not override these therefore never reads back the writes that save_with_writes hands it.
void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {}
std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) {
  return {};
}
void CheckpointStore::clear_writes(const std::string&, const std::string&) {}

// The checkpoint is saved before its writes, and each write goes under the checkpoint's thread id
// and id. If one put_writes call throws, the checkpoint and any earlier writes stay stored.
void CheckpointStore::save_with_writes(const Checkpoint& checkpoint,
                                       const std::vector<PendingWrite>& writes) {
  save(checkpoint);
  for (const PendingWrite& write : writes) put_writes(checkpoint.thread_id, checkpoint.id, write);
}

// An empty string stands for a thread with no checkpoint. conflict() reads an empty expected or
// found id the same way.
std::string CheckpointStore::latest_id(const std::string& thread_id) {
  std::optional<Checkpoint> latest = load_latest(thread_id);
  return latest ? latest->id : std::string();
}

void CheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                     const std::vector<PendingWrite>& writes,
                                     const std::string& expected_latest) {
  // Here reading the latest id and saving are two separate calls. The in-memory store overrides
  // this method so that both steps run under its one mutex.
  const std::string found = latest_id(checkpoint.thread_id);
  if (!may_follow(checkpoint, expected_latest, found)) {
    throw conflict(checkpoint, expected_latest, found);
  }
  save_with_writes(checkpoint, writes);
}

CheckpointConflictError CheckpointStore::conflict(const Checkpoint& checkpoint,
                                                  const std::string& expected_latest,
                                                  const std::string& found) {
  // Example: with expected_latest "" and found "c7", the message reads "expected no checkpoint as
  // its latest but has 'c7'".
  const std::string expected =
      expected_latest.empty() ? "no checkpoint" : "checkpoint '" + expected_latest + "'";
  return CheckpointConflictError(
      "vantorel: checkpoint '" + checkpoint.id + "' was not saved: thread '" +
      checkpoint.thread_id + "' expected " + expected + " as its latest but has " +
      (found.empty() ? std::string("none") : "'" + found + "'") +
      "; another run, resume or state edit of this thread saved first. Read the thread's state "
      "again before deciding whether to retry");
}

// The body runs synchronously when the awaitable is awaited, and an exception thrown by save comes
// out of that co_await.
asio::awaitable<void> CheckpointStore::save_async(const Checkpoint& checkpoint) {
  save(checkpoint);
  co_return;
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_latest_async(
    const std::string& thread_id) {
  co_return load_latest(thread_id);
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_by_id_async(
    const std::string& checkpoint_id) {
  co_return load_by_id(checkpoint_id);
}
asio::awaitable<std::vector<Checkpoint>> CheckpointStore::list_async(const std::string& thread_id,
                                                                     int limit) {
  co_return list(thread_id, limit);
}
asio::awaitable<void> CheckpointStore::delete_thread_async(const std::string& thread_id) {
  delete_thread(thread_id);
  co_return;
}
asio::awaitable<void> CheckpointStore::put_writes_async(const std::string& thread_id,
                                                        const std::string& checkpoint_id,
                                                        const PendingWrite& write) {
  put_writes(thread_id, checkpoint_id, write);
  co_return;
}
asio::awaitable<std::vector<PendingWrite>> CheckpointStore::get_writes_async(
    const std::string& thread_id, const std::string& checkpoint_id) {
  co_return get_writes(thread_id, checkpoint_id);
}
asio::awaitable<void> CheckpointStore::clear_writes_async(const std::string& thread_id,
                                                          const std::string& checkpoint_id) {
  clear_writes(thread_id, checkpoint_id);
  co_return;
}
asio::awaitable<void> CheckpointStore::save_with_writes_async(
    const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes) {
  save_with_writes(checkpoint, writes);
  co_return;
}

asio::awaitable<std::string> CheckpointStore::latest_id_async(const std::string& thread_id) {
  co_return latest_id(thread_id);
}
asio::awaitable<void> CheckpointStore::save_if_latest_async(const Checkpoint& checkpoint,
                                                           const std::vector<PendingWrite>& writes,
                                                           const std::string& expected_latest) {
  save_if_latest(checkpoint, writes, expected_latest);
  co_return;
}

}  // namespace vantorel::graph

namespace vantorel::graph {

// Returns a non-null claim whose confirm and release do nothing. ThreadClaim refuses only on a
// null claim, so stores that keep this default never refuse across processes.
std::unique_ptr<ProcessClaim> CheckpointStore::claim_across_processes(const std::string&) {
  return std::make_unique<ProcessClaim>();
}

asio::awaitable<std::unique_ptr<ProcessClaim>> CheckpointStore::claim_across_processes_async(
    const std::string& thread_id) {
  co_return claim_across_processes(thread_id);
}

}  // namespace vantorel::graph
