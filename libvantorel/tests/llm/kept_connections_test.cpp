// Kept-alive connections: at 100 requests in flight each transport reuses about as many
// connections as are in flight (no new connection for most requests), and the engine's own
// client closes idle connections on a timer once they are older than the idle age, with no
// further request to notice them.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "../../llm/native_http.hpp"
#include "loopback_provider.hpp"
#include "vantorel/llm/providers.hpp"

using namespace vantorel;
using namespace vantorel::llm;

namespace {

constexpr auto kBound = std::chrono::seconds(60);

class KeptConnections : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(KeptConnections, AHundredInFlightReuseTheirConnections) {
  constexpr int kInFlight = 100;
  constexpr int kRequests = 2000;
  test_support::AnsweringServer server;
  OpenAIProvider::Config openai;
  openai.base_url = server.url();
  openai.allow_insecure_loopback = true;
  openai.max_concurrent_requests = kInFlight;
  SchemaProvider::Config schema;
  schema.schema_path = "openai";
  schema.base_url_override = server.url();
  schema.allow_insecure_loopback = true;
  schema.max_concurrent_requests = kInFlight;
  std::shared_ptr<Provider> model =
      GetParam() == "libcurl" ? std::shared_ptr<Provider>(OpenAIProvider::create(openai)) : SchemaProvider::create(schema);
  const CompletionParams params;
  asio::io_context io;
  std::vector<std::future<ChatCompletion>> calls;
  for (int i = 0; i < kRequests; ++i) calls.push_back(asio::co_spawn(io, model->complete_async(params), asio::use_future));
  std::thread runner([&io] { io.run(); });
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(call.get().message.content, "ok");
  }
  runner.join();
  // A connection cache smaller than the requests in flight opens a new connection for a good
  // share of all requests (hundreds here); a sound one about one per request in flight.
  EXPECT_LE(server.accepted(), 2 * kInFlight);
}

INSTANTIATE_TEST_SUITE_P(Transports, KeptConnections, ::testing::Values("libcurl", "native"));

TEST(IdleConnections, CloseOnceOlderThanTheIdleAge) {
  test_support::AnsweringServer server;
  NativeClient client(64, std::chrono::milliseconds(200));
  HttpRequest request;
  request.url = server.url() + "/v1/chat/completions";
  request.allow_insecure_loopback = true;
  request.body = "{}";
  request.timeout_seconds = 30;

  // A burst on the event loop, then one of blocking requests, each keeping its connections.
  constexpr int kAsynchronous = 24;
  std::atomic<int> answered{0};
  std::promise<void> all_answered;
  for (int i = 0; i < kAsynchronous; ++i) {
    client.perform_async(request, {}, [&](std::exception_ptr error, HttpResponse response) {
      if (!error && response.status == 200) ++answered;
      if (answered == kAsynchronous) all_answered.set_value();
    });
  }
  ASSERT_EQ(all_answered.get_future().wait_for(kBound), std::future_status::ready);
  std::vector<std::thread> blocking;
  for (int i = 0; i < 8; ++i) blocking.emplace_back([&] { EXPECT_EQ(client.perform(request).status, 200); });
  for (auto& t : blocking) t.join();
  EXPECT_GT(server.open(), 1);

  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (server.open() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.open(), 0) << "idle connections still open long after the idle age";
}
