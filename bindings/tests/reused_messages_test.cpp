/*
 * Tests ReusedMessages together with same_message, the comparison that decides whether a kept
 * message equals the caller's. One table of cases checks that copy_of returns exactly the caller's
 * messages whatever was kept before, including when nothing was. A second table changes one field
 * at a time and checks that same_message then reports a difference and that copy_of still returns
 * the caller's message.
 */
#include "llm/reused_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vantorel::ChatMessage;
using vantorel::ToolCall;
using vantorel::pybind::ReusedMessages;
using vantorel::pybind::same_message;

// A user message with only its content set, so two messages built from the same text differ in
// nothing.
ChatMessage message(const std::string& content) {
  ChatMessage m;
  m.role = "user";
  m.content = content;
  return m;
}

// Builds n messages with contents m0, m1 and so on. conversation(3) is therefore a prefix of
// conversation(5), which the "grown by two" case depends on.
std::vector<ChatMessage> conversation(int n) {
  std::vector<ChatMessage> out;
  for (int i = 0; i < n; ++i) out.push_back(message("m" + std::to_string(i)));
  return out;
}

void expect_same(const std::vector<ChatMessage>& got, const std::vector<ChatMessage>& want) {
  ASSERT_EQ(got.size(), want.size());
  // The size ASSERT stops the test before the loop could index past the shorter vector. The
  // streamed index names the element that failed.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_message(got[i], want[i])) << i;
}

// What the provider left in its previous copy, against what the next call hands over: the copy
// always equals the next call's messages.
TEST(ReusedMessages, TheCopyEqualsTheCallersMessagesWhateverWasKept) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> kept;
    std::vector<ChatMessage> next;
  };
  std::vector<ChatMessage> changed = conversation(3);
  changed[1].content = "changed";
  std::vector<ChatMessage> longer = conversation(6);
  // The cases are: empty kept, a kept prefix that grew, an exact match, a middle message that
  // differs, kept longer than next, no overlap, and an empty next call.
  const Case cases[] = {
      {"nothing kept", {}, conversation(3)},
      {"grown by two", conversation(3), conversation(5)},
      {"unchanged", conversation(3), conversation(3)},
      {"changed in the middle", changed, conversation(4)},
      {"kept longer than the next call", longer, conversation(2)},
      {"another conversation", conversation(3), {message("other")}},
      {"next call empty", conversation(3), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReusedMessages reused;
    reused.keep(c.kept);
    expect_same(reused.copy_of(c.next), c.next);
    // copy_of() leaves nothing kept: a second copy is made from the caller's messages alone.
    expect_same(reused.copy_of(c.next), c.next);
  }
}

// Fields Python never sees still decide whether a kept message may stand in for the caller's.
TEST(ReusedMessages, EveryFieldCounts) {
  // Each lambda changes one field of a copy of base. Indexing tool_calls[0] is valid because base
  // carries one tool call.
  const std::vector<void (*)(ChatMessage&)> changes = {
      [](ChatMessage& m) { m.role = "assistant"; },
      [](ChatMessage& m) { m.content += "!"; },
      [](ChatMessage& m) { m.tool_calls.push_back(ToolCall{.id = "c1", .name = "lookup", .arguments = "{}", .signature = ""}); },
      [](ChatMessage& m) { m.tool_calls[0].arguments = "{\"q\": 1}"; },
      [](ChatMessage& m) { m.tool_calls[0].signature = "sig"; },
      [](ChatMessage& m) { m.tool_call_id = "c1"; },
      [](ChatMessage& m) { m.tool_name = "lookup"; },
      [](ChatMessage& m) { m.reasoning_content = "because"; },
      [](ChatMessage& m) { m.cache_breakpoint = true; },
      [](ChatMessage& m) { m.ephemeral = true; },
      [](ChatMessage& m) { m.image_urls.push_back("https://example.invalid/a.png"); },
  };
  ChatMessage base = message("hi");
  base.tool_calls.push_back(ToolCall{.id = "c0", .name = "lookup", .arguments = "{}", .signature = ""});
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    ChatMessage other = base;
    changes[i](other);
    EXPECT_FALSE(same_message(base, other));
    ReusedMessages reused;
    // The changed message is kept and the unchanged one is asked for. A copy that reused the kept
    // message would then fail the same_message check below.
    reused.keep({other});
    const std::vector<ChatMessage> copy = reused.copy_of({base});
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_TRUE(same_message(copy[0], base));
  }
}

}  // namespace
