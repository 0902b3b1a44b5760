// A blocking call that awaits the shared loop gets its answer handed to its own io_context, which
// it destroys as soon as run() returns. The loop thread must be done with that io_context by then:
// under ThreadSanitizer a hand-over that still touches it fails these tests.

#include <gtest/gtest.h>

#include "loopback_provider.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/llm/http.hpp"
#include "vantorel/llm/http_awaitable.hpp"
#include "vantorel/llm/providers.hpp"

using namespace vantorel;
using namespace vantorel::llm;

namespace {

constexpr int kCalls = 300;

class LoopHandOver : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(LoopHandOver, ModelCallsFromBlockingCallers) {
  test_support::AnsweringServer server;
  auto provider = test_support::loopback_provider(GetParam(), server.url(), kDefaultMaxConcurrentRequests, "openai");
  const CompletionParams params;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(run_to_completion(provider->complete_async(params)).message.content, "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, LoopHandOver, ::testing::Values("libcurl", "native"));

TEST(LoopHandOver, RequestsFromBlockingCallers) {
  test_support::AnsweringServer server;
  HttpClient client;
  for (int i = 0; i < kCalls; ++i) {
    HttpRequest request;
    request.url = server.url() + "/v1/chat/completions";
    request.allow_insecure_loopback = true;
    request.body = "{}";
    ASSERT_EQ(run_to_completion(perform_awaitable(client, request)).status, 200);
  }
}
