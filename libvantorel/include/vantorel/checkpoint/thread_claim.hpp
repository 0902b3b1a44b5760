#pragma once
// Exclusion of the runs of one thread on one checkpoint store, in this process and across
// processes.
//
// Two runs, resumes or state edits of the same thread that overlap would both continue from the
// same checkpoint: the nodes of the paused step (an approved tool) would run twice and the
// thread's history would fork. Each such operation claims its thread for as long as it lasts; a
// second claim of a thread that is claimed already fails at once, before anything runs. In one
// process the store's ThreadClaims decide; across processes the store's claim_across_processes
// (a lock the kernel or the database server drops when its holder's process or session ends, so
// the claim of a process that died is free to take over). The stores' conditional save
// (save_if_latest) still refuses a later writer where a store holds no such lock.
//
// Thread-safety: claims may be taken and released concurrently from any thread.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vantorel::graph {

class CheckpointStore;

// The threads claimed on one store. Owned by the store, so every engine that shares the store
// shares its claims.
class ThreadClaims {
 public:
  // False when `thread_id` is claimed already.
  bool try_claim(const std::string& thread_id);
  void release(const std::string& thread_id);

 private:
  std::mutex mutex_;
  std::set<std::string> claimed_;
};

// A thread claimed against other processes; destroying it gives the claim up. Never throws from
// its destructor.
class ProcessClaim {
 public:
  ProcessClaim() = default;
  ProcessClaim(const ProcessClaim&) = delete;
  ProcessClaim& operator=(const ProcessClaim&) = delete;
  virtual ~ProcessClaim() = default;
};

// Holds the claim of `thread_id` on `store` for its lifetime. Keeps the store alive.
class ThreadClaim {
 public:
  // Throws CheckpointConflictError naming `operation` when the thread is claimed already, in this
  // process or (unless `across_processes` is false: then call take_across_processes next) in
  // another.
  ThreadClaim(std::shared_ptr<CheckpointStore> store, std::string thread_id,
              std::string operation, bool across_processes = true);
  ~ThreadClaim();
  ThreadClaim(const ThreadClaim&) = delete;
  ThreadClaim& operator=(const ThreadClaim&) = delete;

  // Claims the thread across processes without blocking the awaiting thread on the store's I/O.
  // Throws CheckpointConflictError when another process holds it.
  asio::awaitable<void> take_across_processes();

 private:
  [[noreturn]] void refuse() const;

  std::shared_ptr<CheckpointStore> store_;
  std::string thread_id_;
  std::string operation_;
  std::unique_ptr<ProcessClaim> across_;
};

}  // namespace vantorel::graph
