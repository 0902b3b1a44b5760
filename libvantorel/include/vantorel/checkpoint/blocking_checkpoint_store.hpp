#pragma once
// A store whose operations block on I/O (a database round trip). Every asynchronous form runs
// the matching blocking operation on the I/O pool the store provides and awaits it, so the
// awaiting coroutine's thread is never blocked; the result or exception is delivered on the
// awaiting coroutine's executor. The exception is a blocking call (run_to_completion, as in
// GraphEngine::run): its thread waits for the call anyway, so the operation runs there directly.
// A derived store implements only the blocking operations.

#include <asio/thread_pool.hpp>

#include "vantorel/checkpoint/checkpoint_store.hpp"

namespace vantorel::graph {

class BlockingCheckpointStore : public CheckpointStore {
 public:
  asio::awaitable<void> save_async(const Checkpoint& checkpoint) override;
  asio::awaitable<std::optional<Checkpoint>> load_latest_async(
      const std::string& thread_id) override;
  asio::awaitable<std::optional<Checkpoint>> load_by_id_async(
      const std::string& checkpoint_id) override;
  asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id,
                                                      int limit) override;
  asio::awaitable<void> delete_thread_async(const std::string& thread_id) override;
  asio::awaitable<void> put_writes_async(const std::string& thread_id,
                                         const std::string& checkpoint_id,
                                         const PendingWrite& write) override;
  asio::awaitable<std::vector<PendingWrite>> get_writes_async(
      const std::string& thread_id, const std::string& checkpoint_id) override;
  asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                           const std::string& checkpoint_id) override;
  asio::awaitable<void> save_with_writes_async(const Checkpoint& checkpoint,
                                               const std::vector<PendingWrite>& writes) override;
  asio::awaitable<std::string> latest_id_async(const std::string& thread_id) override;
  asio::awaitable<void> save_if_latest_async(const Checkpoint& checkpoint,
                                             const std::vector<PendingWrite>& writes,
                                             const std::string& expected_latest) override;
  asio::awaitable<std::unique_ptr<ProcessClaim>> claim_across_processes_async(
      const std::string& thread_id) override;

 protected:
  // The pool the blocking operations run on. It must outlive every pending asynchronous call,
  // so a derived store joins it before tearing down what those operations use.
  virtual asio::thread_pool& io_pool() = 0;
};

}  // namespace vantorel::graph
