#pragma once
// How a wait deep inside the engine (a database lock another process holds, a silent database
// server, a connection another call is using) hears that the caller of the blocking call around
// it has given up, for example because a person pressed Ctrl-C. The caller installs a check on
// its own thread for the length of the call; such waits run in short steps and consult it
// between them. The stop of the run the thread works for (vantorel/core/run_stop.hpp) ends
// them too. A thread with neither waits as it always did.
//
// Thread-safety: a check belongs to the thread that installed it; wait_interrupted() consults
// only the calling thread's.

#include <chrono>
#include <mutex>

namespace vantorel {

class WaitInterruptCheck {
 public:
  // Called on the waiting thread, often: true once the wait should end. Must not throw.
  virtual bool interrupted() noexcept = 0;

 protected:
  ~WaitInterruptCheck() = default;
};

// Installs `check` on this thread for the scope's lifetime; the previous one comes back after.
class WaitInterruptScope {
 public:
  explicit WaitInterruptScope(WaitInterruptCheck& check) noexcept;
  ~WaitInterruptScope();
  WaitInterruptScope(const WaitInterruptScope&) = delete;
  WaitInterruptScope& operator=(const WaitInterruptScope&) = delete;

 private:
  WaitInterruptCheck* previous_;
};

// How long one step of an interruptible wait lasts at most.
inline constexpr std::chrono::milliseconds kWaitStep{20};

// Whether the check installed on this thread asks its waits to end, or the run the thread works
// for was cancelled or is past its deadline; false when neither is there.
bool wait_interrupted() noexcept;

// Locks `mutex`, in steps that consult the check and the run's stop. Throws CancelledException
// when either ends the wait first.
std::unique_lock<std::timed_mutex> lock_interruptibly(std::timed_mutex& mutex);

}  // namespace vantorel
