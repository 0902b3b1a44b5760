#include "vantorel/core/wait_interrupt.hpp"

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/run_stop.hpp"

namespace vantorel {

namespace {

thread_local WaitInterruptCheck* installed = nullptr;

bool try_lock_step(std::unique_lock<std::timed_mutex>& lock) {
#if defined(__SANITIZE_THREAD__)
  // A steady-clock wait locks through pthread_mutex_clocklock, which GCC 12's ThreadSanitizer
  // does not see: it would report the unlock as one of an unlocked mutex and miss the ordering
  // the lock gives. Its wall-clock form goes through pthread_mutex_timedlock, which it sees.
  return lock.try_lock_until(std::chrono::system_clock::now() + kWaitStep);
#else
  return lock.try_lock_for(kWaitStep);
#endif
}

}  // namespace

WaitInterruptScope::WaitInterruptScope(WaitInterruptCheck& check) noexcept : previous_(installed) {
  installed = &check;
}

WaitInterruptScope::~WaitInterruptScope() { installed = previous_; }

bool wait_interrupted() noexcept {
  if (installed != nullptr && installed->interrupted()) return true;
  const auto& run = current_run_stop();
  return run != nullptr && run->stopped();
}

std::unique_lock<std::timed_mutex> lock_interruptibly(std::timed_mutex& mutex) {
  std::unique_lock lock(mutex, std::defer_lock);
  const auto& run = current_run_stop();
  if (installed == nullptr && run == nullptr) {
    lock.lock();
    return lock;
  }
  while (!try_lock_step(lock)) {
    if (installed != nullptr && installed->interrupted()) {
      throw CancelledException("vantorel: the wait for a store another call is using was interrupted");
    }
    if (run != nullptr && run->stopped()) {
      throw run->error("while it waited for a store another call is using");
    }
  }
  return lock;
}

}  // namespace vantorel
