// The stdio transport's waits, which the Python suite would wait 30 s for: the timeout names what
// it waited for and no setting that a stdio client cannot take, and a server that stops reading
// holds up no call past its deadline, neither the one whose write it stopped nor those behind it.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace vantorel::mcp
