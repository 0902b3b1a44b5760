#pragma once
// One object per process: threads and connections do not cross fork(). A fork child has none of
// its parent's threads, so work posted to the parent's thread pool would wait for ever there,
// and a connection opened in the parent shares its socket with the parent. Used in a fork child,
// PerProcess makes the child its own object and leaves the parent's one exactly as it was: its
// destructor would join threads that are not in the child, or close the parent's session.
//
// The current process is told apart by a number each fork child raises (pthread_atfork), so the
// check costs one atomic load; no lock is taken, as a lock another thread held at the fork would
// stay held in the child.
//
// Thread-safety: get() may be called from any number of threads at once; two threads that both
// find no object of this process make one each, and the loser's is destroyed unused.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vantorel {

// The process's place in its line of forks: differs from that of every ancestor process.
std::uint64_t process_generation();

// Descriptors a fork child closes as it starts, before any code of its own runs: a claim held
// through them (a lock on an open file description, a database session's socket) would
// otherwise live on in the child after its holder died. Closing the child's copy leaves the
// parent's lock and session as they are. Call keep_across_fork(fd) before closing `fd`, so that
// a later child does not close a descriptor that number then names. Throws std::length_error
// when more than a thousand descriptors are registered at once.
void close_in_fork_child(int fd);
void keep_across_fork(int fd) noexcept;

template <class T>
class PerProcess {
 public:
  explicit PerProcess(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {
    process_generation();  // the fork handler must be in place before any fork
  }
  ~PerProcess() {
    // Another process's object is left alone; in the child it is a small, deliberate leak.
    Held* held = current_.load(std::memory_order_acquire);
    if (held && held->generation == process_generation()) std::unique_ptr<Held> owned(held);
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's object, made by `make` at the first call in this process. An exception from
  // `make` leaves nothing behind; the next call tries again.
  T& get() {
    const std::uint64_t here = process_generation();
    Held* held = current_.load(std::memory_order_acquire);
    while (held == nullptr || held->generation != here) {
      auto fresh = std::make_unique<Held>(here, make_());
      if (current_.compare_exchange_strong(held, fresh.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        held = fresh.release();
      }
    }
    return *held->value;
  }

  // This process's object when it has one: for an owner that stops or drains it before it goes.
  T* here() {
    Held* held = current_.load(std::memory_order_acquire);
    return held && held->generation == process_generation() ? held->value.get() : nullptr;
  }

 private:
  struct Held {
    Held(std::uint64_t g, std::unique_ptr<T> v) : generation(g), value(std::move(v)) {}
    std::uint64_t generation;
    std::unique_ptr<T> value;
  };

  std::function<std::unique_ptr<T>()> make_;
  std::atomic<Held*> current_{nullptr};  // owned when of this process
};

}  // namespace vantorel
