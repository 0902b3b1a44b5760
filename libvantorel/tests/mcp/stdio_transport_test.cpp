// The stdio transport's timeout, which the Python suite would wait 30 s for: it names what it
// waited for and no setting that a stdio client cannot take.

#include <gtest/gtest.h>

#include <string>

#include "mcp/session.hpp"

namespace vantorel::mcp {
namespace {

TEST(McpStdio, TimeoutNamesNoSettingTheClientLacks) {
  auto transport = make_stdio_transport({"sh", "-c", "cat >/dev/null"});
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}};
  try {
    transport->request(request, std::chrono::milliseconds(100));
    FAIL() << "a server that never answers was answered";
  } catch (const MCPError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("timed out after 100 ms waiting for MCP server 'sh' to answer tools/call"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("request_timeout"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vantorel::mcp
