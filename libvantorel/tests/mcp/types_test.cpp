#include <gtest/gtest.h>

#include "vantorel/mcp/types.hpp"

namespace vantorel::mcp {
namespace {

TEST(McpTypes, ResultTextPrefersTextThenStructuredThenContent) {
  struct Case {
    const char* result;
    const char* text;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})",
       "a\nb"},
      {R"({"content":[{"type":"image","data":"x"}],"structuredContent":{"n":1}})", R"({"n":1})"},
      {R"({"content":[{"type":"image","data":"x"}]})", R"([{"type":"image","data":"x"}])"},
      {R"({})", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(parse_call_tool_result(parse_json(c.result))), c.text) << c.result;
  }
}

TEST(McpTypes, CallToolResultKeepsEveryField) {
  auto result = parse_call_tool_result(
      parse_json(R"({"content":[],"isError":true,"_meta":{"k":1},"extra":2})"));
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.meta, parse_json(R"({"k":1})"));
  EXPECT_EQ(result.raw["extra"], 2);
  EXPECT_TRUE(result.structured_content.is_null());
}

TEST(McpTypes, ListPageReadsCursorAndDefinitions) {
  auto page = parse_list_tools_page(parse_json(
      R"({"tools":[{"name":"t","title":"T","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}}],"nextCursor":""})"));
  ASSERT_EQ(page.tools.size(), 1u);
  EXPECT_EQ(page.tools[0].title, "T");
  EXPECT_EQ(page.tools[0].annotations["readOnlyHint"], true);
  ASSERT_TRUE(page.next_cursor.has_value());
  EXPECT_EQ(*page.next_cursor, "");
}

TEST(McpTypes, MalformedAnswersRaiseMcpError) {
  const char* lists[] = {R"([])", R"({})", R"({"tools":[{"title":"no name"}]})",
                         R"({"tools":[],"nextCursor":3})"};
  for (const char* text : lists) {
    EXPECT_THROW(parse_list_tools_page(parse_json(text)), MCPError) << text;
  }
  EXPECT_THROW(parse_call_tool_result(parse_json(R"({"content":"x"})")), MCPError);
  EXPECT_THROW(parse_initialize_result(parse_json(R"({"capabilities":{}})")), MCPError);
}

}  // namespace
}  // namespace vantorel::mcp
