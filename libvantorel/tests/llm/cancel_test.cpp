// A call in flight must stop as soon as its cancel token is cancelled, whichever transport
// carries it. The server here accepts and then never answers, so only cancellation can end the
// call (the 30 s timeout is a backstop that turns a broken cancellation into a failure).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

#include "vantorel/core/cancel_token.hpp"
#include "loopback_provider.hpp"
#include "vantorel/llm/providers.hpp"

using namespace vantorel;
using namespace vantorel::llm;

namespace {

// The parameter names the transport handed to `loopback_provider`.
class Cancel : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(Cancel, AbortsTheRequestInFlight) {
  // Each transport is checked in both blocking forms. The streaming form gets a chunk handler that
  // discards its input.
  for (bool stream : {false, true}) {
    test_support::SilentServer server;
    auto provider = test_support::loopback_provider(GetParam(), server.url());
    CompletionParams params;
    params.cancel_token = std::make_shared<CancelToken>();
    // The canceller waits until the server has accepted, so the cancellation hits a request
    // already in flight rather than one not yet sent.
    std::thread canceller([&] {
      server.wait_accepted();
      params.cancel_token->cancel();
    });
    EXPECT_THROW(stream ? provider->complete_stream(params, [](const std::string&) {}) : provider->complete(params),
                 CancelledException);
    // The lambda captures `server` and `params` by reference, so the thread must be joined before
    // they go out of scope at the end of each pass.
    canceller.join();
  }
}

TEST_P(Cancel, AbortsTheAsynchronousForm) {
  test_support::SilentServer server;
  auto provider = test_support::loopback_provider(GetParam(), server.url());
  CompletionParams params;
  params.cancel_token = std::make_shared<CancelToken>();
  asio::io_context io;
  // The coroutine only starts once `io.run` runs on the runner thread, and the future reports its
  // result or exception.
  auto done = asio::co_spawn(io, provider->complete_async(params), asio::use_future);
  std::thread runner([&] { io.run(); });
  server.wait_accepted();
  params.cancel_token->cancel();
  // `get` blocks until the coroutine ends. After that the context has no work left, so `run`
  // returns and the join completes.
  EXPECT_THROW(done.get(), CancelledException);
  runner.join();
}

// Each parametrised test runs once per transport name.
INSTANTIATE_TEST_SUITE_P(Transports, Cancel, ::testing::Values("libcurl", "native", "websocket"));

namespace {

// Every call fails with a rate-limit error, so the wrapper never gets an answer and can only stop
// through cancellation.
class AlwaysLimited : public Provider {
 public:
  ChatCompletion complete(const CompletionParams&) override { throw RateLimitError("429", 3600); }
  std::string get_name() const override { return "limited"; }
};

}  // namespace

// Cancelling 50 ms into the wrapper's handling must surface as `CancelledException`, not as the
// inner `RateLimitError`.
TEST(RateLimitedCancel, CancellingEndsTheWait) {
  auto wrapped = RateLimitedProvider::create(std::make_shared<AlwaysLimited>(), {3, 30, 3600, 0});
  CompletionParams params;
  params.cancel_token = std::make_shared<CancelToken>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    params.cancel_token->cancel();
  });
  EXPECT_THROW(wrapped->complete(params), CancelledException);
  canceller.join();
}

namespace {

// The first two calls throw a rate-limit error and the third answers "ok". `calls` counts every
// attempt.
class LimitedTwice : public Provider {
 public:
  ChatCompletion complete(const CompletionParams&) override {
    if (++calls <= 2) throw RateLimitError("429", 0);
    ChatCompletion done;
    done.message.content = "ok";
    return done;
  }
  std::string get_name() const override { return "twice"; }
  int calls = 0;
};

}  // namespace

TEST(RateLimitedAsync, RetriesThroughTheAsynchronousForm) {
  auto inner = std::make_shared<LimitedTwice>();
  auto wrapped = RateLimitedProvider::create(inner, {2, 30, 120, 0});
  const CompletionParams params;  // outlives the awaitable, which refers to it
  asio::io_context io;
  auto done = asio::co_spawn(io, wrapped->complete_async(params), asio::use_future);
  // `run` returns on this thread once the coroutine has ended, so `get` no longer blocks.
  io.run();
  EXPECT_EQ(done.get().message.content, "ok");
  // Three attempts mean the wrapper retried both rate-limited calls through the asynchronous form.
  EXPECT_EQ(inner->calls, 3);
}
