#include "vantorel/core/coroutine_warnings.hpp"

#include "vantorel/checkpoint/thread_claim.hpp"

#include <utility>

#include "vantorel/checkpoint/checkpoint_store.hpp"

namespace vantorel::graph {

bool ThreadClaims::try_claim(const std::string& thread_id) {
  Claimed& claimed = claimed_.get();
  std::lock_guard lock(claimed.mutex);
  return claimed.threads.insert(thread_id).second;
}

void ThreadClaims::release(const std::string& thread_id) {
  // A claim taken before a fork is not this process's to release.
  Claimed* claimed = claimed_.here();
  if (claimed == nullptr) return;
  std::lock_guard lock(claimed->mutex);
  claimed->threads.erase(thread_id);
}

asio::awaitable<void> ProcessClaim::confirm() { co_return; }

asio::awaitable<void> ProcessClaim::release() { co_return; }

ThreadClaim::ThreadClaim(std::shared_ptr<CheckpointStore> store, std::string thread_id,
                         std::string operation, bool across_processes)
    : store_(std::move(store)), thread_id_(std::move(thread_id)), operation_(std::move(operation)) {
  if (!store_->thread_claims().try_claim(thread_id_)) refuse();
  if (!across_processes) return;
  try {
    across_ = store_->claim_across_processes(thread_id_);
  } catch (...) {
    store_->thread_claims().release(thread_id_);
    throw;
  }
  if (!across_) {
    store_->thread_claims().release(thread_id_);
    refuse();
  }
}

asio::awaitable<void> ThreadClaim::take_across_processes() {
  if (across_) co_return;
  across_ = co_await store_->claim_across_processes_async(thread_id_);
  // Refused: the destructor gives up the claim in this process.
  if (!across_) refuse();
}

asio::awaitable<void> ThreadClaim::confirm() {
  if (!across_) co_return;
  try {
    co_await across_->confirm();
  } catch (const CheckpointConflictError& lost) {
    throw CheckpointConflictError("vantorel: " + operation_ + " of thread '" + thread_id_ +
                                  "' stopped before its next step: " + lost.what());
  }
}

// The lock across processes goes first: while this process still claims the thread, no call of
// this process can take that lock over before it is given up.
ThreadClaim::~ThreadClaim() {
  if (released_) return;
  across_.reset();
  store_->thread_claims().release(thread_id_);
}

asio::awaitable<void> ThreadClaim::release() {
  if (released_) co_return;
  if (across_) co_await across_->release();
  released_ = true;
  across_.reset();
  store_->thread_claims().release(thread_id_);
}

void ThreadClaim::refuse() const {
  throw CheckpointConflictError(
      "vantorel: " + operation_ + " refused: thread '" + thread_id_ +
      "' is being run, resumed or edited by another call right now; runs of one thread must "
      "not overlap, so wait for that call to finish (or use another thread_id)");
}

}  // namespace vantorel::graph
