#include "vantorel/checkpoint/thread_claim.hpp"

#include <utility>

#include "vantorel/checkpoint/checkpoint_store.hpp"

namespace vantorel::graph {

bool ThreadClaims::try_claim(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  return claimed_.insert(thread_id).second;
}

void ThreadClaims::release(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  claimed_.erase(thread_id);
}

ThreadClaim::ThreadClaim(std::shared_ptr<CheckpointStore> store, std::string thread_id,
                         const std::string& operation)
    : store_(std::move(store)), thread_id_(std::move(thread_id)) {
  if (!store_->thread_claims().try_claim(thread_id_)) {
    throw CheckpointConflictError(
        "vantorel: " + operation + " refused: thread '" + thread_id_ +
        "' is being run, resumed or edited by another call right now; runs of one thread must "
        "not overlap, so wait for that call to finish (or use another thread_id)");
  }
}

ThreadClaim::~ThreadClaim() { store_->thread_claims().release(thread_id_); }

}  // namespace vantorel::graph
