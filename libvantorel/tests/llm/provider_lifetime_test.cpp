// A provider may go while its asynchronous calls are still in flight: each awaiting call then
// fails with an error instead of hanging, and nothing it left on the event loop touches freed
// state. The server accepts and never answers, so only the provider's end can end the calls.

#include <poll.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_provider.hpp"
#include "vantorel/llm/providers.hpp"

using namespace vantorel;
using namespace vantorel::llm;

namespace {

class ProviderLifetime : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(ProviderLifetime, CallsInFlightFailWhenTheProviderGoes) {
  constexpr int kCalls = 16;
  // Rounds alternate between letting every request reach the server and dropping the provider
  // at once, while the requests are still on their way into its event loop.
  for (int round = 0; round < 6; ++round) {
    test_support::SilentServer server;
    auto provider = test_support::loopback_provider(GetParam(), server.url());
    const CompletionParams params;  // outlives the awaitables, which refer to it
    asio::io_context io;
    std::vector<std::future<ChatCompletion>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(asio::co_spawn(io, provider->complete_async(params), asio::use_future));
    }
    io.poll();  // every call starts and hands its request over
    if (round % 2 == 0) {
      while (server.accepted() < kCalls) std::this_thread::yield();
    }
    provider.reset();
    io.run();  // until every call has its answer
    for (auto& call : calls) {
      ASSERT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      try {
        call.get();
        ADD_FAILURE() << "a call answered by a server that never answers";
      } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("abandoned: its provider was closed"), std::string::npos) << e.what();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ProviderLifetime, ::testing::Values("libcurl", "native", "websocket"));
