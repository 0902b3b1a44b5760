#include "vantorel/core/per_process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace vantorel {

namespace {

std::atomic<std::uint64_t> generation{0};

// Lock-free, since the child handler may take no lock: one another thread held at the fork
// stays held in the child. An entry holds its descriptor plus one; zero is free.
constexpr std::size_t kForkClosedSlots = 1024;
std::atomic<int> fork_closed[kForkClosedSlots];

// Runs in the child on the forking thread, before any other thread can exist there.
void raise_generation() {
  generation.fetch_add(1, std::memory_order_relaxed);
  for (auto& slot : fork_closed) {
    const int entry = slot.exchange(0, std::memory_order_relaxed);
    if (entry > 0) ::close(entry - 1);
  }
}

}  // namespace

std::uint64_t process_generation() {
  static const bool registered = pthread_atfork(nullptr, nullptr, raise_generation) == 0;
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

void close_in_fork_child(int fd) {
  process_generation();  // the fork handler must be in place
  for (auto& slot : fork_closed) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) return;
  }
  throw std::length_error("vantorel: too many claim files and claim sessions open at once (" +
                          std::to_string(kForkClosedSlots) + "); close stores no longer used");
}

void keep_across_fork(int fd) noexcept {
  for (auto& slot : fork_closed) {
    int entry = fd + 1;
    if (slot.compare_exchange_strong(entry, 0, std::memory_order_acq_rel)) return;
  }
}

}  // namespace vantorel
