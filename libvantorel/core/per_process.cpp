#include "vantorel/core/per_process.hpp"

#include <pthread.h>

namespace vantorel {

namespace {

std::atomic<std::uint64_t> generation{0};

// Runs in the child on the forking thread, before any other thread can exist there.
void raise_generation() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t process_generation() {
  static const bool registered = pthread_atfork(nullptr, nullptr, raise_generation) == 0;
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace vantorel
