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
// A claim is never silently lost while its claimant lives: where the server may end the session
// that holds it, the claimant learns it before its next side effect or save (confirm()), takes
// the claim again when it is still free, and otherwise stops before running anything. A fork
// child starts with none of its parent's claims and keeps none of them alive.
//
// Thread-safety: claims may be taken and released concurrently from any thread.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vantorel/core/per_process.hpp"

namespace vantorel::graph {

class CheckpointStore;

// The threads claimed on one store. Owned by the store, so every engine that shares the store
// shares its claims. A fork child starts with an empty set: its parent's runs are not its own.
class ThreadClaims {
 public:
  // False when `thread_id` is claimed already.
  bool try_claim(const std::string& thread_id);
  void release(const std::string& thread_id);

 private:
  struct Claimed {
    std::mutex mutex;
    std::set<std::string> threads;  // guarded by mutex
  };
  PerProcess<Claimed> claimed_{[] { return std::make_unique<Claimed>(); }};
};

// A thread claimed against other processes; destroying it gives the claim up without waiting
// (never on a new connection). Never throws from its destructor.
class ProcessClaim {
 public:
  ProcessClaim() = default;
  ProcessClaim(const ProcessClaim&) = delete;
  ProcessClaim& operator=(const ProcessClaim&) = delete;
  virtual ~ProcessClaim() = default;

  // Returns while the claim still holds; throws CheckpointConflictError when it was lost to
  // another process, CheckpointIoError when it cannot be known (the server cannot be reached
  // again), and the run's stop when that ends the wait first. The default holds for as long as
  // the process lives.
  virtual asio::awaitable<void> confirm();

  // Gives the claim up now and waits a little for the storage to have it, so that a call made
  // next elsewhere finds the thread free: at most until the run's stop or Ctrl-C, or a second
  // on a server that went silent. Never throws; the destructor then does nothing more. The
  // default gives nothing up before the destructor, which releases at once.
  virtual asio::awaitable<void> release();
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

  // Before a side effect or a save: see ProcessClaim::confirm. Throws CheckpointConflictError
  // naming `operation` when the claim was lost.
  asio::awaitable<void> confirm();

  // Gives the claim up before the destructor would (see ProcessClaim::release). Never throws.
  asio::awaitable<void> release();

 private:
  [[noreturn]] void refuse() const;

  std::shared_ptr<CheckpointStore> store_;
  std::string thread_id_;
  std::string operation_;
  std::unique_ptr<ProcessClaim> across_;
  bool released_ = false;
};

}  // namespace vantorel::graph
