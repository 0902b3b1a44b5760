// The stdio transport's waits, which the Python suite would wait 30 s for: the timeout names what
// it waited for and no setting that a stdio client cannot take, and a server that stops reading
// holds up no call past its deadline, neither the one whose write it stopped nor those behind it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "mcp/session.hpp"
#include "vantorel/core/run_to_completion.hpp"

namespace vantorel::mcp {
namespace {

std::string error_of(Session& session, json params) {
  try {
    run_to_completion(session.call("tools/call", std::move(params), nullptr));
  } catch (const MCPError& error) {
    return error.what();
  }
  return "answered";
}

TEST(McpStdio, TimeoutNamesNoSettingTheClientLacks) {
  Session session(make_stdio_transport({"sh", "-c", "cat >/dev/null"}), std::chrono::milliseconds(100));
  const std::string text = error_of(session, json::object());
  EXPECT_NE(text.find("timed out after 100 ms waiting for MCP server 'sh' to answer tools/call"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("request_timeout"), std::string::npos) << text;
}

TEST(McpStdio, AServerThatStopsReadingFailsEveryCallAtItsDeadline) {
  Session session(make_stdio_transport({"sleep", "30"}), std::chrono::milliseconds(300));
  std::vector<std::string> errors(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // The first call's 16 MiB fill the socket; the others queue behind it.
    json params = {{"name", "echo"}, {"arguments", {{"text", std::string(i == 0 ? 16u << 20 : 10, 'x')}}}};
    callers.emplace_back([&, i, params] { errors[i] = error_of(session, params); });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& text : errors) EXPECT_NE(text.find("timed out after 300 ms"), std::string::npos) << text;
}

// What waits for a server that reads nothing is bounded: one long line is taken, and a call
// past the bound fails at once, while a short one still fits beside it.
TEST(McpStdio, WhatWaitsForAServerThatStopsReadingIsBounded) {
  // The transport's thread fails the queued calls as it goes.
  std::mutex mutex;
  std::vector<std::exception_ptr> errors(3);
  auto transport = make_stdio_transport({"sleep", "30"});
  const auto request = [](int id, std::size_t bytes) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "echo"}, {"arguments", {{"text", std::string(bytes, 'x')}}}}}};
  };
  for (int i = 0; i < 3; ++i) {
    const std::size_t bytes = i == 0 ? 30u << 20 : i == 1 ? 10u << 20 : 10u;
    transport->start(request(i, bytes), {}, {}, [&mutex, &errors, i](std::exception_ptr error, json) {
      std::lock_guard lock(mutex);
      errors[i] = error;
    });
  }
  std::lock_guard lock(mutex);
  ASSERT_TRUE(errors[1]);
  try {
    std::rethrow_exception(errors[1]);
  } catch (const MCPError& error) {
    EXPECT_NE(std::string(error.what()).find("MCP server 'sleep' is not reading what the client sends: 31 MiB of "
                                             "earlier messages still wait to be written to it, so tools/call was not sent"),
              std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(errors[0]);
  EXPECT_FALSE(errors[2]);
}

// A cancel takes its line out of the queue, and the lines before it move up a place, so a line
// may end up in strings of other capacities than it was counted with. What the queue gives back
// must still be what it took, or after enough of that it counts bytes nobody holds and refuses
// calls to a server that reads everything.
TEST(McpStdio, CancelsInsideTheQueueLeaveItsCountExact) {
  const std::string gate = ::testing::TempDir() + "mcp_stdio_gate_" + std::to_string(::getpid());
  std::remove(gate.c_str());
  const std::string server =
      "import json, os, sys, time\n"
      "while not os.path.exists(" + json(gate).dump() + "): time.sleep(0.01)\n"
      "for line in sys.stdin:\n"
      "    m = json.loads(line)\n"
      "    if 'id' in m: print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': {}}), flush=True)\n";
  auto transport = make_stdio_transport({"python3", "-c", server});
  std::mutex mutex;
  std::condition_variable answered_cv;
  std::vector<std::string> answered;
  std::vector<std::string> failed;
  const auto send = [&](const json& id, std::size_t bytes) {
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", "echo"}, {"arguments", {{"text", std::string(bytes, 'x')}}}}}};
    transport->start(request, {}, {}, [&, key = id.dump()](std::exception_ptr error, json) {
      std::lock_guard lock(mutex);
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          failed.push_back(e.what());
        }
      } else {
        answered.push_back(key);
      }
      answered_cv.notify_all();
    });
  };
  // The first line fills the socket, so the rest wait in the queue; the long ids' keys hold
  // large strings for the shorter ones that move into their places.
  send(1, 8u << 20);
  int expected = 1;
  for (int round = 0; round < 8; ++round) {
    send(100 + round, 10);
    const json long_id = std::string(4096, static_cast<char>('a' + round));
    send(long_id, 10);
    for (int i = 0; i < 4; ++i) send(1000 + round * 10 + i, 10);
    transport->abandon(long_id, "tools/call");
    expected += 5;
  }
  { std::ofstream(gate.c_str()) << "open"; }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(answered_cv.wait_for(lock, std::chrono::seconds(60), [&] {
    return static_cast<int>(answered.size() + failed.size()) >= expected;
  }));
  EXPECT_TRUE(failed.empty()) << failed.front();
  lock.unlock();
  // Everything was read, so nothing waits: a call now goes out.
  send(2, 10);
  lock.lock();
  ASSERT_TRUE(answered_cv.wait_for(lock, std::chrono::seconds(60), [&] {
    return static_cast<int>(answered.size() + failed.size()) > expected;
  }));
  EXPECT_TRUE(failed.empty()) << failed.front();
  lock.unlock();
  std::remove(gate.c_str());
}

// Each cancel races its call's answer: whichever comes first ends the call, once, and the
// other finds it ended.
TEST(McpStdio, CancelsRacingAnswersEndEachCallOnce) {
  constexpr const char* kAnswering =
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    m = json.loads(line)\n"
      "    if 'id' in m: print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': {}}), flush=True)\n";
  Session session(make_stdio_transport({"python3", "-c", kAnswering}), std::chrono::milliseconds(30000));
  std::atomic<int> answered{0};
  std::atomic<int> cancelled{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto token = std::make_shared<CancelToken>();
        std::thread canceller([token] { token->cancel(); });
        try {
          run_to_completion(session.call("ping", json::object(), token));
          ++answered;
        } catch (const CancelledException&) {
          ++cancelled;
        }
        canceller.join();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered + cancelled, 400);
  // The client goes on: late answers to cancelled calls were dropped, not handed to this one.
  EXPECT_TRUE(run_to_completion(session.call("ping", json::object(), nullptr)).is_object());
}

}  // namespace
}  // namespace vantorel::mcp
