// A request waiting for a slot whose deadline passed is never started, even when a slot frees
// before its timer was handled (as when the loop is busy): the loop here is not run, so only the
// slots' own check can stop it. (The timer's own path is covered through the providers.)

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "../../llm/request_slots.hpp"

using namespace vantorel::llm;

TEST(RequestSlots, AWaiterPastItsDeadlineNeverStarts) {
  asio::io_context io;
  RequestSlots slots(io, 1);
  int started = 0;
  int expired = 0;
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  slots.enter(std::nullopt, [&] { ++started; }, [&] { ++expired; });
  slots.enter(soon, [&] { ++started; }, [&] { ++expired; });
  slots.enter(std::nullopt, [&] { ++started; }, [&] { ++expired; });
  while (std::chrono::steady_clock::now() <= soon) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  slots.give_back();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(started, 2);  // the first, then the one without a deadline in the expired one's place
  io.poll();              // the expired waiter's timer, cancelled, does not report it twice
  EXPECT_EQ(expired, 1);
}
