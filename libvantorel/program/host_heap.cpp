/*
 * Keeps the host heap's count with an atomic compare-and-swap, so concurrent holders are never
 * granted more than the ceiling, and rounds each share up to whole steps.
 */
#include "host_heap.hpp"

#include <cstdint>

namespace vantorel::program::detail {

bool HostHeap::take(std::size_t bytes) noexcept {
  std::size_t held = held_.load();
  do {
    // Written as held > ceiling - bytes so the sum cannot overflow; a failed exchange reloads held
    // and checks again.
    if (bytes > ceiling_ || held > ceiling_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void HostHeap::force(std::size_t bytes) noexcept { held_.fetch_add(bytes); }

void HostHeap::give_back(std::size_t bytes) noexcept { held_.fetch_sub(bytes); }

HeapShare::~HeapShare() {
  if (heap_ && held_ != 0) heap_->give_back(held_);
}

std::size_t HeapShare::steps_for(std::size_t bytes) noexcept {
  if (bytes > SIZE_MAX - (kStep - 1)) return SIZE_MAX - (SIZE_MAX % kStep);
  return (bytes + kStep - 1) / kStep * kStep;
}

bool HeapShare::grow(std::size_t bytes, bool anyway) noexcept {
  std::size_t wanted = steps_for(bytes);
  if (heap_) {
    if (anyway) {
      heap_->force(wanted - held_);
    } else if (!heap_->take(wanted - held_)) {
      return false;
    }
  }
  held_ = wanted;
  return true;
}

void HeapShare::shrink(std::size_t bytes) noexcept {
  // Example: held 5 MiB and bytes 1.5 MiB round to 2 MiB, so 3 MiB is kept and 2 MiB given back.
  std::size_t kept = steps_for(bytes) + kStep;  // more than two steps are held beyond `bytes`
  if (heap_) heap_->give_back(held_ - kept);
  held_ = kept;
}

}  // namespace vantorel::program::detail
