#pragma once
// In-process exclusion of the runs of one thread on one checkpoint store.
//
// Two runs, resumes or state edits of the same thread that overlap would both continue from the
// same checkpoint: the nodes of the paused step would run twice and the thread's history would
// fork. Each such operation claims its thread on the store for as long as it lasts; a second
// claim of a thread that is claimed already fails at once, before anything runs. The claim
// covers one process; across processes the stores' conditional save (save_if_latest) refuses
// the later writer.
//
// Thread-safety: claims may be taken and released concurrently from any thread.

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

// Holds the claim of `thread_id` on `store` for its lifetime. Keeps the store alive.
class ThreadClaim {
 public:
  // Throws CheckpointConflictError naming `operation` when the thread is claimed already.
  ThreadClaim(std::shared_ptr<CheckpointStore> store, std::string thread_id,
              const std::string& operation);
  ~ThreadClaim();
  ThreadClaim(const ThreadClaim&) = delete;
  ThreadClaim& operator=(const ThreadClaim&) = delete;

 private:
  std::shared_ptr<CheckpointStore> store_;
  std::string thread_id_;
};

}  // namespace vantorel::graph
