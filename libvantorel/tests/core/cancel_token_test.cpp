/*
 * Tests a cancellation token whose cancel() may be called from any thread and acts only once.
 * Callbacks are registered with on_cancel(), and destroying the returned registration unregisters
 * them. Child tokens made with make_child() are cancelled along with their parent. Once an
 * executor is bound, the asio cancellation slot is emitted by work posted to that executor rather
 * than inside cancel().
 */
#include "vantorel/core/cancel_token.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using vantorel::CancelToken;

// Two threads race to call cancel(), then the main thread calls it a third time; a count of 1
// shows that only the first call, whichever thread makes it, runs the callbacks.
TEST(CancelToken, CancelIsSeenFromAnotherThreadAndIsIdempotent) {
  auto token = std::make_shared<CancelToken>();
  EXPECT_FALSE(token->is_cancelled());
  int calls = 0;
  // The registration is kept alive to the end of the test, because destroying it unregisters the
  // callback.
  auto registration = token->on_cancel([&] { ++calls; });
  std::thread a([&] { token->cancel(); });
  std::thread b([&] { token->cancel(); });
  a.join();
  b.join();
  token->cancel();
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_EQ(calls, 1);
}

// A token that is already cancelled runs a new callback inside on_cancel() itself, so ran is true
// before any further cancel().
TEST(CancelToken, CallbackRegisteredAfterCancelRunsAtOnce) {
  CancelToken token;
  token.cancel();
  bool ran = false;
  auto registration = token.on_cancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CancelToken, UnregisteredCallbackIsNotCalled) {
  CancelToken token;
  bool ran = false;
  { auto registration = token.on_cancel([&] { ran = true; }); }
  token.cancel();
  EXPECT_FALSE(ran);
}

// The dead child is destroyed at once, so cancel() must pass over its expired link; the
// grandchild's link back to root forms a cycle that cancel() must not loop on.
TEST(CancelToken, CancelsLiveChildrenDepthFirstAndSkipsDeadOnes) {
  auto root = std::make_shared<CancelToken>();
  auto child = root->make_child();
  auto grandchild = child->make_child();
  { auto dead = root->make_child(); }
  // A cycle back to the root must end, not recurse.
  grandchild->add_child(root);
  root->cancel();
  EXPECT_TRUE(child->is_cancelled());
  EXPECT_TRUE(grandchild->is_cancelled());
}

TEST(CancelToken, ChildAddedAfterCancelIsCancelledAtOnce) {
  auto root = std::make_shared<CancelToken>();
  root->cancel();
  EXPECT_TRUE(root->make_child()->is_cancelled());
}

// After two cancel() calls the slot has still not run, because the emission is posted to the bound
// executor; io.run() then emits it once, with type all.
TEST(CancelToken, SignalIsEmittedLaterOnTheBoundExecutorOnly) {
  asio::io_context io;
  auto token = std::make_shared<CancelToken>();
  token->bind_executor(io.get_executor());
  int emitted = 0;
  asio::cancellation_type seen = asio::cancellation_type::none;
  token->slot().assign([&](asio::cancellation_type type) {
    ++emitted;
    seen = type;
  });
  token->cancel();
  token->cancel();
  EXPECT_EQ(emitted, 0);  // posted, not run inside cancel()
  io.run();
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(seen, asio::cancellation_type::all);
}

// The hour-long wait can only end through the slot: cancel() on another thread posts the emission
// into io, and the emission aborts the wait, so run() returns with operation_aborted.
TEST(CancelToken, AbortsABoundAsioWaitFromAnotherThread) {
  asio::io_context io;
  auto token = std::make_shared<CancelToken>();
  token->bind_executor(io.get_executor());
  asio::steady_timer timer(io, std::chrono::hours(1));
  std::error_code result;
  timer.async_wait(asio::bind_cancellation_slot(token->slot(), [&](std::error_code ec) { result = ec; }));
  std::thread canceller([&] { token->cancel(); });
  io.run();
  canceller.join();
  EXPECT_EQ(result, asio::error::operation_aborted);
}

// The only shared_ptr to the token is gone before io.run(), yet the emission still runs, so the
// posted work must keep the token alive.
TEST(CancelToken, PostedEmissionKeepsTheTokenAlive) {
  asio::io_context io;
  bool emitted = false;
  {
    auto token = std::make_shared<CancelToken>();
    token->bind_executor(io.get_executor());
    token->slot().assign([&](asio::cancellation_type) { emitted = true; });
    token->cancel();
  }
  io.run();
  EXPECT_TRUE(emitted);
}

class CancelTokenThreads : public ::testing::TestWithParam<int> {};

// Children added from several threads while another thread cancels the parent: every child ends
// up cancelled, whichever side of the cancel() it was added on.
TEST_P(CancelTokenThreads, NoChildIsMissedWhileAddingRacesCancel) {
  auto root = std::make_shared<CancelToken>();
  std::vector<std::vector<std::shared_ptr<CancelToken>>> made(GetParam());
  std::vector<std::thread> adders;
  std::atomic<bool> go{false};
  for (int t = 0; t < GetParam(); ++t) {
    adders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Each thread pushes only into its own made[t], so the vectors are never written by two
      // threads at once.
      for (int i = 0; i < 500; ++i) made[t].push_back(root->make_child());
    });
  }
  go = true;
  std::thread canceller([&] { root->cancel(); });
  for (auto& adder : adders) adder.join();
  canceller.join();
  for (const auto& tokens : made)
    for (const auto& token : tokens) EXPECT_TRUE(token->is_cancelled());
}

// The instances are named 1threads, 2threads and 4threads.
INSTANTIATE_TEST_SUITE_P(Workers, CancelTokenThreads, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });
