#include "vantorel/core/wait_interrupt.hpp"

#include "vantorel/core/cancel_token.hpp"

namespace vantorel {

namespace {

thread_local WaitInterruptCheck* installed = nullptr;

}  // namespace

WaitInterruptScope::WaitInterruptScope(WaitInterruptCheck& check) noexcept : previous_(installed) {
  installed = &check;
}

WaitInterruptScope::~WaitInterruptScope() { installed = previous_; }

bool wait_interrupted() noexcept { return installed != nullptr && installed->interrupted(); }

std::unique_lock<std::timed_mutex> lock_interruptibly(std::timed_mutex& mutex) {
  std::unique_lock lock(mutex, std::defer_lock);
  if (installed == nullptr) {
    lock.lock();
    return lock;
  }
  while (!lock.try_lock_for(kWaitStep)) {
    if (installed->interrupted()) {
      throw CancelledException("vantorel: the wait for a store another call is using was interrupted");
    }
  }
  return lock;
}

}  // namespace vantorel
