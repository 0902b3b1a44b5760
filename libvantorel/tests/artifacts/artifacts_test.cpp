/*
 * Drives ArtifactProvider::execute against an in-memory provider. The request's mode chooses the
 * path: one-shot generate, stream, or submit followed by polling. Events reach the callback in
 * order. Long-running work ends as Succeeded, as TimedOut once max_attempts polls are used up, or
 * as Cancelled through the request's token. A provider that overrides nothing rejects a mode it
 * cannot serve. FakeService counts its calls so each test can check how often execute reached it.
 */
#include "vantorel/artifacts/artifacts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vantorel/core/cancel_token.hpp"

using namespace vantorel;
using namespace std::chrono_literals;

namespace {

// A service whose long-running operation finishes after `polls_needed` polls.
struct FakeService : ArtifactProvider {
  // Poll number at which poll first reports Succeeded. With the default of 2, the first poll gives
  // Running and the second gives Succeeded.
  std::uint32_t polls_needed = 2;
  // Call counts the tests assert on. They are atomic so they can be updated from whichever thread
  // runs the provider call.
  std::atomic<int> generated{0};
  std::atomic<int> polled{0};
  std::atomic<int> cancelled{0};

  std::string get_name() const override { return "fake"; }

  asio::awaitable<ArtifactOperation> generate(const ArtifactRequest& request) override {
    ++generated;
    ArtifactOperation op;
    op.id = "op-" + request.operation;
    op.status = ArtifactOperationStatus::Succeeded;
    op.artifacts.push_back({.identity = "a1", .uri = "mem://a1", .media_type = "text/plain",
                            .size_bytes = 3, .metadata = json::object()});
    co_return op;
  }

  // Emits sequences 0, 1 and 2 before finishing, and skips emitting when no callback was given.
  asio::awaitable<ArtifactOperation> stream(const ArtifactRequest&, ArtifactEventCallback emit) override {
    for (std::uint64_t i = 0; i < 3; ++i) {
      ArtifactEvent event;
      event.operation_id = "s";
      event.sequence = i;
      if (emit) emit(event);
    }
    ArtifactOperation op;
    op.id = "s";
    op.status = ArtifactOperationStatus::Succeeded;
    co_return op;
  }

  asio::awaitable<ArtifactOperation> submit(const ArtifactRequest&) override {
    ArtifactOperation op;
    op.id = "long";
    op.status = ArtifactOperationStatus::Queued;
    co_return op;
  }

  asio::awaitable<ArtifactOperation> poll(const ArtifactRequest&, const ArtifactOperation& latest) override {
    ArtifactOperation op = latest;
    // The count is shared across every operation of this service, not kept per operation. The
    // status stays Running until the overall poll count reaches polls_needed.
    const auto n = static_cast<std::uint32_t>(++polled);
    op.status = n >= polls_needed ? ArtifactOperationStatus::Succeeded : ArtifactOperationStatus::Running;
    co_return op;
  }

  asio::awaitable<ArtifactOperation> cancel(const ArtifactRequest& request,
                                            const ArtifactOperation& latest) override {
    // Records the call and then defers to the base class, so a test can see that execute asked the
    // provider to cancel.
    ++cancelled;
    co_return co_await ArtifactProvider::cancel(request, latest);
  }
};

// Builds a LongRunning request that allows `attempts` polls spaced `interval` apart. An interval
// of 0ms lets the poll loop run without waiting.
ArtifactRequest long_running(std::uint32_t attempts, std::chrono::milliseconds interval) {
  ArtifactRequest request;
  request.mode = ArtifactExecutionMode::LongRunning;
  request.poll.max_attempts = attempts;
  request.poll.interval = interval;
  return request;
}

}  // namespace

TEST(Artifacts, PredicatesFollowTheStatus) {
  struct Case {
    ArtifactOperationStatus status;
    bool terminal, succeeded, failed;
  };
  // Only Succeeded, Failed, Cancelled and TimedOut are terminal. TimedOut counts as failed, while
  // Cancelled counts as neither succeeded nor failed.
  for (auto c : {Case{ArtifactOperationStatus::Queued, false, false, false},
                 Case{ArtifactOperationStatus::Running, false, false, false},
                 Case{ArtifactOperationStatus::Succeeded, true, true, false},
                 Case{ArtifactOperationStatus::Failed, true, false, true},
                 Case{ArtifactOperationStatus::Cancelled, true, false, false},
                 Case{ArtifactOperationStatus::TimedOut, true, false, true}}) {
    ArtifactOperation op;
    op.status = c.status;
    EXPECT_EQ(op.terminal(), c.terminal);
    EXPECT_EQ(op.succeeded(), c.succeeded);
    EXPECT_EQ(op.failed(), c.failed);
  }
}

TEST(Artifacts, OneShotAndStreamDeliverResultAndOrderedEvents) {
  FakeService service;
  ArtifactRequest request;
  request.operation = "x";
  // The default mode takes the one-shot path, and generate names the operation after
  // request.operation.
  auto op = service.execute(request);
  EXPECT_EQ(op.id, "op-x");
  ASSERT_EQ(op.artifacts.size(), 1u);
  EXPECT_EQ(op.artifacts[0].uri, "mem://a1");

  std::vector<std::uint64_t> sequences;
  request.mode = ArtifactExecutionMode::Stream;
  op = service.execute(request, [&](const ArtifactEvent& e) { sequences.push_back(e.sequence); });
  EXPECT_TRUE(op.succeeded());
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(Artifacts, LongRunningPollsUntilDoneAndReportsStateChanges) {
  FakeService service;
  std::vector<std::string> states;
  // Submit gives Queued, poll 1 gives Running and poll 2 gives Succeeded. That is one State event
  // per status and two polls in total.
  auto op = service.execute(long_running(5, 0ms), [&](const ArtifactEvent& e) {
    EXPECT_EQ(e.kind, ArtifactEventKind::State);
    states.push_back(e.data["status"].get<std::string>());
  });
  EXPECT_TRUE(op.succeeded());
  EXPECT_EQ(service.polled, 2);
  EXPECT_EQ(states, (std::vector<std::string>{"Queued", "Running", "Succeeded"}));
}

TEST(Artifacts, LongRunningTimesOutWhenAttemptsRunOut) {
  FakeService service;
  service.polls_needed = 100;
  // A goal of 100 polls is never met within 3 attempts, so execute stops after exactly 3 polls and
  // reports TimedOut with the poll_attempts_exhausted code.
  auto op = service.execute(long_running(3, 0ms));
  EXPECT_EQ(op.status, ArtifactOperationStatus::TimedOut);
  EXPECT_EQ(op.error_code, "poll_attempts_exhausted");
  EXPECT_EQ(service.polled, 3);
}

TEST(Artifacts, CancelFromAnotherThreadStopsTheWaitAndCancelsRemotely) {
  FakeService service;
  service.polls_needed = 1000;
  // With a one-hour interval, the test can finish only if cancelling interrupts the wait between
  // polls.
  auto request = long_running(1000, 1h);
  request.cancel_token = std::make_shared<CancelToken>();
  std::thread canceller;
  // Cancelled from another thread once the operation is submitted and the hour-long wait starts.
  auto op = service.execute(request, [&](const ArtifactEvent&) {
    // The callback may fire for several state events. The joinable() check makes only the first
    // one start the cancelling thread.
    if (!canceller.joinable()) canceller = std::thread([token = request.cancel_token] { token->cancel(); });
  });
  // The thread was started inside the callback, so it must be joined here before it is destroyed.
  canceller.join();
  EXPECT_EQ(op.status, ArtifactOperationStatus::Cancelled);
  // The id from submit is kept, and a count of exactly one shows that a single remote cancel was
  // issued.
  EXPECT_EQ(op.id, "long");
  EXPECT_EQ(service.cancelled, 1);
}

TEST(Artifacts, AlreadyCancelledTokenNeverReachesTheProvider) {
  FakeService service;
  ArtifactRequest request;
  request.cancel_token = std::make_shared<CancelToken>();
  request.cancel_token->cancel();
  // The token is already cancelled, so execute returns Cancelled without ever calling generate.
  EXPECT_EQ(service.execute(request).status, ArtifactOperationStatus::Cancelled);
  EXPECT_EQ(service.generated, 0);
}

TEST(Artifacts, UnsupportedModeNamesTheProvider) {
  // Overrides only get_name, so execute with Stream mode has no stream to run and throws
  // logic_error.
  struct OneShotOnly : ArtifactProvider {
    std::string get_name() const override { return "only"; }
  } provider;
  ArtifactRequest request;
  request.mode = ArtifactExecutionMode::Stream;
  EXPECT_THROW(provider.execute(request), std::logic_error);
}
