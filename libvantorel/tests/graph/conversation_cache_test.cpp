// The parsed conversation kept beside a channel: whatever path a list took (appends in place,
// appends to a shared list, copies of the state that go separate ways, overwrites), reading it
// gives what parsing the current value from scratch gives.

#include "vantorel/graph/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vantorel/graph/messages.hpp"

using namespace vantorel;
using namespace vantorel::graph;

namespace {

// Builds one chat message as a JSON object with "role" and "content" keys, the shape that
// messages_from_json parses.
json message(const std::string& role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}

// A write to the "messages" channel in REDUCE mode, so the channel's reducer combines the value
// with the current list instead of setting it; the tests pass both a single message and an array.
ChannelWrite append(json value) { return {"messages", std::move(value), ChannelWrite::Mode::REDUCE}; }

// Flattens each parsed message to "role:content", so two reads compare as plain string vectors; a
// user message "0" becomes "user:0".
std::vector<std::string> contents(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const ChatMessage& m : messages) out.push_back(m.role + ":" + m.content);
  return out;
}

// What reading must give: the current value parsed from scratch.
std::vector<std::string> expected(const GraphState& state) {
  // Parses the raw channel value from scratch, bypassing any kept parse, so every other read in
  // this file is checked against it.
  return contents(messages_from_json(state.get("messages")));
}

// The loan is dropped when this returns, so its messages are flattened to strings while it is
// still held.
std::vector<std::string> lent(const GraphState& state, const std::string& lead) {
  ConversationLoan loan = state.lend_messages("messages", lead);
  return contents(loan.messages());
}

// Roles alternate by index parity, even user and odd assistant: conversation(3) reads user:0,
// assistant:1, user:2, all written by one append.
GraphState conversation(int n) {
  GraphState state;
  state.declare("messages");
  json items = json::array();
  for (int i = 0; i < n; ++i) items.push_back(message(i % 2 ? "assistant" : "user", std::to_string(i)));
  state.apply(append(items), "append");
  return state;
}

}  // namespace

TEST(ConversationCache, ReadsMatchAFreshParseAfterEveryKindOfWrite) {
  GraphState state = conversation(3);
  EXPECT_EQ(contents(state.get_messages()), expected(state));

  state.apply(append(message("user", "in place")), "append");
  EXPECT_EQ(contents(state.get_messages()), expected(state));

  // A copy shares the list: the next append copies it, and both states read their own list.
  GraphState older = state;
  // Of these three items only two are messages: the size check below expects the parsed list to
  // grow by two, so the integer 42 gives no message.
  state.apply(append(json::array({message("assistant", "a"), 42, message("tool", "t")})), "append");
  EXPECT_EQ(contents(state.get_messages()), expected(state));
  EXPECT_EQ(contents(older.get_messages()), expected(older));
  EXPECT_EQ(older.get_messages().size() + 2, state.get_messages().size());

  // The older copy goes its own way.
  older.apply(append(message("user", "elsewhere")), "append");
  EXPECT_EQ(contents(older.get_messages()), expected(older));
  EXPECT_EQ(contents(state.get_messages()), expected(state));

  // A plain set replaces the list outright, so anything parsed from the earlier list must not show
  // through on the next read.
  state.set("messages", json::array({message("user", "fresh")}));
  EXPECT_EQ(contents(state.get_messages()), expected(state));
  state.apply(append(message("assistant", "after overwrite")), "append");
  EXPECT_EQ(contents(state.get_messages()), expected(state));
}

TEST(ConversationCache, LoansPutTheLeadInFrontOnlyWhenTheConversationLacksOne) {
  GraphState state = conversation(2);
  std::vector<std::string> plain = expected(state);

  // The lead is read as a system message put in front of the conversation.
  std::vector<std::string> with_lead = plain;
  with_lead.insert(with_lead.begin(), "system:be brief");
  EXPECT_EQ(lent(state, "be brief"), with_lead);
  with_lead[0] = "system:be long";
  EXPECT_EQ(lent(state, "be long"), with_lead);
  // An empty lead adds nothing, and the check after it shows that lending never changes what the
  // state itself reads.
  EXPECT_EQ(lent(state, ""), plain);
  EXPECT_EQ(contents(state.get_messages()), plain);

  GraphState led;
  led.declare("messages");
  led.apply(append(json::array({message("system", "own"), message("user", "hi")})), "append");
  // The conversation already opens with its own system message, so the lead is ignored and the
  // loan equals a plain parse.
  EXPECT_EQ(lent(led, "be brief"), expected(led));

  GraphState empty;
  // A state with no "messages" declared still lends: the lead alone, or nothing when the lead is
  // empty.
  EXPECT_EQ(lent(empty, "be brief"), std::vector<std::string>{"system:be brief"});
  EXPECT_EQ(lent(empty, ""), std::vector<std::string>{});
}

TEST(ConversationCache, ASecondLoanAndAnEmptiedLoanStillReadTheWholeConversation) {
  GraphState state = conversation(4);
  {
    ConversationLoan first = state.lend_messages("messages", "");
    ConversationLoan second = state.lend_messages("messages", "");
    EXPECT_EQ(contents(first.messages()), expected(state));
    EXPECT_EQ(contents(second.messages()), expected(state));
    EXPECT_EQ(contents(state.get_messages()), expected(state));
    // Emptying what one borrower holds must not reach the state: after the scope a new append and
    // loan still read the whole list.
    first.messages().clear();  // kept by the borrower
  }
  state.apply(append(message("user", "more")), "append");
  EXPECT_EQ(lent(state, ""), expected(state));
}

TEST(ConversationCache, ConcurrentReadersOfOneStateAgree) {
  GraphState state = conversation(200);
  const std::vector<std::string> want = expected(state);
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The parity of i + t mixes both read paths on every thread, so get_messages and
        // lend_messages race against each other on one state.
        const auto got = (i + t) % 2 ? contents(state.get_messages()) : lent(state, "");
        if (got != want) ++mismatches;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(GraphStateValues, TakeValuesMovesWhatNothingSharesAndCopiesTheRest) {
  GraphState state = conversation(3);
  state.set("count", 7);
  const json before = state.serialize()["channels"];
  GraphState shared = state;
  // take_values hands over every channel and leaves the state empty, while the copy made before
  // still holds and yields the same values.
  EXPECT_EQ(state.take_values(), before);
  EXPECT_TRUE(state.channels().empty());
  EXPECT_EQ(shared.serialize()["channels"], before);
  EXPECT_EQ(shared.take_values(), before);
}
