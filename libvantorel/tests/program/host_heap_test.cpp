// A host heap's ceiling holds against its holders taking and giving back at once from many
// threads, and every share gives back what it took.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "../../program/host_heap.hpp"

namespace vantorel::program::detail {
namespace {

constexpr std::size_t kStep = HeapShare::kStep;

TEST(HostHeap, SharesTakeInStepsAndGiveBackWhenTheyGo) {
  HostHeap heap(4 * kStep);
  {
    HeapShare share(&heap);
    EXPECT_TRUE(share.cover(1));
    EXPECT_EQ(heap.held(), kStep);
    EXPECT_TRUE(share.cover(3 * kStep + 1));
    EXPECT_EQ(heap.held(), 4 * kStep);
    HeapShare other(&heap);
    EXPECT_FALSE(other.cover(1));  // the heap is full
    EXPECT_EQ(other.held(), 0u);
    share.shrink_to(kStep / 2);  // a step of slack is kept
    EXPECT_EQ(heap.held(), 2 * kStep);
    EXPECT_TRUE(other.cover(2 * kStep));
    EXPECT_FALSE(share.cover(3 * kStep));  // refused: the share stays as it was
    EXPECT_EQ(share.held(), 2 * kStep);
    share.cover_anyway(3 * kStep);  // memory already given is held, past the ceiling
    EXPECT_EQ(heap.held(), 5 * kStep);
  }
  EXPECT_EQ(heap.held(), 0u);
  HeapShare unbounded;  // no host heap: every request is granted
  EXPECT_TRUE(unbounded.cover(SIZE_MAX));
}

TEST(HostHeap, TheCeilingHoldsWhileManyThreadsTakeAndGiveBack) {
  constexpr std::size_t kCeiling = 4 * kStep;
  HostHeap heap(kCeiling);
  std::atomic<bool> over{false};
  std::atomic<std::size_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      HeapShare share(&heap);
      for (int i = 0; i < 20000; ++i) {
        std::size_t wanted = static_cast<std::size_t>((i * 7 + t) % 6) * kStep;
        if (!share.cover(wanted)) refused.fetch_add(1);
        if (heap.held() > kCeiling) over = true;
        share.shrink_to(wanted / 3);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(refused.load(), 0u);  // five steps never fit
  EXPECT_EQ(heap.held(), 0u);
}

}  // namespace
}  // namespace vantorel::program::detail
