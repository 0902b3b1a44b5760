#pragma once
// The program heap that one host's runs hold together, and each holder's share of it. Internal
// to the program library.
//
// Every run has a heap of its own, and a host may run many at once: without a bound shared by
// them, a burst of runs that each fill their heap holds that heap many times over. Each run's
// sandbox (and journal) takes what it holds from its host's heap in steps, and a run that would
// take the host past its ceiling is refused there: its sandbox ends it with heap_limit. Runs that
// hold little (those that mostly wait on graphs and children) never come near it.

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace vantorel::program::detail {

// Safe for concurrent use.
class HostHeap {
 public:
  explicit HostHeap(std::size_t ceiling) : ceiling_(ceiling) {}
  HostHeap(const HostHeap&) = delete;
  HostHeap& operator=(const HostHeap&) = delete;

  std::size_t ceiling() const noexcept { return ceiling_; }
  std::size_t held() const noexcept { return held_.load(); }
  // Takes `bytes` more when the ceiling allows it; false, with nothing taken, otherwise.
  bool take(std::size_t bytes) noexcept;
  // Takes `bytes` more whatever the ceiling: memory its holder has been given already.
  void force(std::size_t bytes) noexcept;
  void give_back(std::size_t bytes) noexcept;

 private:
  const std::size_t ceiling_;
  std::atomic<std::size_t> held_{0};
};

// What one holder has taken from a host heap, in steps of kStep so that the heap is touched once
// a step rather than once a block; given back when the share goes. Without a host heap every
// request is granted. Belongs to one thread at a time.
class HeapShare {
 public:
  static constexpr std::size_t kStep = std::size_t{1} << 20;

  explicit HeapShare(HostHeap* heap = nullptr) : heap_(heap) {}
  ~HeapShare();
  HeapShare(const HeapShare&) = delete;
  HeapShare& operator=(const HeapShare&) = delete;

  // Makes the share hold at least `bytes`; false when the host heap cannot give them, which
  // leaves the share as it was. Inline where nothing changes: an allocator calls these for
  // every block.
  bool cover(std::size_t bytes) noexcept { return bytes <= held_ || grow(bytes, false); }
  // The same whatever the ceiling.
  void cover_anyway(std::size_t bytes) noexcept {
    if (bytes > held_) grow(bytes, true);
  }
  // The holder now needs only `bytes`: what the share holds beyond them and a step is given
  // back.
  void shrink_to(std::size_t bytes) noexcept {
    if (held_ - std::min(held_, bytes) > 2 * kStep) shrink(bytes);
  }
  std::size_t held() const noexcept { return held_; }

 private:
  static std::size_t steps_for(std::size_t bytes) noexcept;
  bool grow(std::size_t bytes, bool anyway) noexcept;
  void shrink(std::size_t bytes) noexcept;

  HostHeap* heap_;
  std::size_t held_ = 0;
};

}  // namespace vantorel::program::detail
