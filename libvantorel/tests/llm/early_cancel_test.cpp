// Calls cancelled in their first moments: whatever step each one is in when its token fires
// (waiting for a slot, looking up the host name, connecting, sending, waiting for the answer),
// every one ends with CancelledException. The server accepts and never answers, and the host is
// named ("localhost"), so lookups run; the provider's 30 s timeout is only a backstop, and a call
// still open after a generous bound fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "loopback_provider.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/llm/providers.hpp"

using namespace vantorel;
using namespace vantorel::llm;

namespace {

constexpr auto kBound = std::chrono::seconds(60);

class EarlyCancel : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<Provider> provider() {
    return test_support::loopback_provider(GetParam(), "http://localhost:" + server_.url().substr(17));
  }

  // Cancels each token after its own short, random delay: spread over every step of a call.
  static std::thread cancel_soon(std::vector<CompletionParams>& calls) {
    return std::thread([&calls] {
      std::mt19937 random(7);
      std::uniform_int_distribution<int> pause(0, 400);
      for (auto& call : calls) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        call.cancel_token->cancel();
      }
    });
  }

  static std::vector<CompletionParams> cancellable(int count) {
    std::vector<CompletionParams> calls(count);
    for (auto& call : calls) call.cancel_token = std::make_shared<CancelToken>();
    return calls;
  }

  static void expect_cancelled(std::vector<std::future<ChatCompletion>>& ends) {
    int open = 0;
    for (auto& end : ends) {
      if (end.wait_for(kBound) != std::future_status::ready) {
        ++open;
        continue;
      }
      try {
        end.get();
        ADD_FAILURE() << "a call answered by a server that never answers";
      } catch (const CancelledException&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a cancelled call ended with: " << e.what();
      }
    }
    if (open) {
      // The calls still hold this test's state: leave at once rather than wait for them.
      std::cerr << open << " cancelled calls never ended\n";
      std::_Exit(1);
    }
  }

  test_support::SilentServer server_;
};

}  // namespace

TEST_P(EarlyCancel, AThousandAsynchronousCallsAllEnd) {
  auto model = provider();
  std::vector<CompletionParams> calls = cancellable(1000);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  std::vector<std::future<ChatCompletion>> ends;
  std::thread canceller = cancel_soon(calls);
  for (auto& call : calls) ends.push_back(asio::co_spawn(io, model->complete_async(call), asio::use_future));
  expect_cancelled(ends);
  canceller.join();
  work.reset();
  runner.join();
}

TEST_P(EarlyCancel, BlockingCallsAllEnd) {
  auto model = provider();
  std::vector<CompletionParams> calls = cancellable(64);
  std::vector<std::future<ChatCompletion>> ends;
  std::vector<std::thread> callers;
  for (auto& call : calls) {
    std::packaged_task<ChatCompletion()> task([&model, &call] { return model->complete(call); });
    ends.push_back(task.get_future());
    callers.emplace_back(std::move(task));
  }
  std::thread canceller = cancel_soon(calls);
  expect_cancelled(ends);
  canceller.join();
  for (auto& caller : callers) caller.join();
}

INSTANTIATE_TEST_SUITE_P(Transports, EarlyCancel, ::testing::Values("libcurl", "native"));
