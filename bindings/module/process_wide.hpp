#pragma once
// Building one of the process-wide pools or loops kept in ProcessState.

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "module/process_state.hpp"

namespace vantorel::pybind {

// The object in `slot`, built by `make` (returning a std::unique_ptr<T>) on first use in this
// process; a fork child builds its own. Never destroyed. Once the interpreter has begun to exit
// nothing new is built: throws std::runtime_error naming `what`. Thread-safe.
template <typename T, typename Make>
T& process_wide(std::atomic<T*>& slot, const char* what, Make make) {
  if (T* built = slot.load(std::memory_order_acquire)) return *built;
  ProcessState& state = process_state();
  std::lock_guard lock(*state.build_mutex);
  if (T* built = slot.load(std::memory_order_acquire)) return *built;
  if (state.exiting.load()) {
    throw std::runtime_error(std::string("vantorel: the Python interpreter is exiting; ") + what +
                             " takes no new work");
  }
  T* made = make().release();
  slot.store(made, std::memory_order_release);
  return *made;
}

}  // namespace vantorel::pybind
