/*
 * Checks the A2A JSON mapping in both directions. A Task encodes with hyphenated state names and
 * leaves unset optional fields out, then decodes back to the same values. Every state name
 * survives a round trip, and an unknown name maps to Unknown. A malformed task or agent card
 * raises A2AProtocolError instead of producing a partly filled value.
 */
#include <gtest/gtest.h>

#include "vantorel/a2a/types.hpp"

namespace vantorel::a2a {
namespace {

TEST(A2AWire, TaskRoundTripsThroughItsWireForm) {
  Task task;
  task.id = "t1";
  task.context_id = "c1";
  task.status.state = TaskState::InputRequired;
  Message m;
  m.message_id = "m1";
  m.role = Role::Agent;
  m.parts.push_back(Part::text_part("hi"));
  m.task_id = "t1";
  task.history.push_back(m);
  json wire = to_json(task);
  EXPECT_EQ(wire["status"]["state"], "input-required");
  // The message's context_id was never set, so the encoder must leave the key out rather than
  // write a null, and the decoder must read it back as an empty optional.
  EXPECT_FALSE(wire["history"][0].contains("contextId"));
  Task back = task_from_json(wire);
  EXPECT_EQ(back.status.state, TaskState::InputRequired);
  ASSERT_EQ(back.history.size(), 1u);
  EXPECT_EQ(back.history[0].role, Role::Agent);
  EXPECT_EQ(back.history[0].task_id, "t1");
  EXPECT_FALSE(back.history[0].context_id.has_value());
  EXPECT_EQ(back.history[0].parts[0].text, "hi");
}

TEST(A2AWire, StateNames) {
  // Casts 0 through 8 to TaskState, which relies on nine consecutive enumerators starting at zero;
  // each must map to a string and back to itself.
  for (int i = 0; i <= 8; ++i) {
    auto state = static_cast<TaskState>(i);
    EXPECT_EQ(task_state_from_string(task_state_to_string(state)), state);
  }
  EXPECT_EQ(task_state_to_string(TaskState::AuthRequired), "auth-required");
  EXPECT_EQ(task_state_from_string("paused"), TaskState::Unknown);
}

TEST(A2AWire, MalformedTasksAreProtocolErrors) {
  // Each case is wrong in one place: the top level is not an object, the id or status is missing
  // or of the wrong type, history is not an array, a role is unknown, a message is rejected even
  // though its role is valid, or an artifact is not an object.
  const char* cases[] = {
      R"([])",
      R"({"status":{"state":"working"}})",
      R"({"id":"t","status":"working"})",
      R"({"id":"t"})",
      R"({"id":5,"status":{"state":"working"}})",
      R"({"id":"t","status":{"state":"working"},"history":{}})",
      R"({"id":"t","status":{"state":"working"},"history":[{"messageId":"m","role":"robot"}]})",
      R"({"id":"t","status":{"state":"working"},"history":[{"messageId":"m","role":"user","parts":[{"text":"x"}]}]})",
      R"({"id":"t","status":{"state":"working"},"artifacts":[7]})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(task_from_json(parse_json(text)), A2AProtocolError) << text;
  }
}

TEST(A2AWire, AgentCardReadsCapabilitiesAndSkills) {
  AgentCard card = agent_card_from_json(parse_json(
      R"({"name":"n","url":"u","capabilities":{"streaming":true},
          "skills":[{"id":"s1","name":"Skill"},{"id":"s2"}]})"));
  EXPECT_TRUE(card.streaming);
  EXPECT_FALSE(card.push_notifications);
  // The card has no preferredTransport, so the decoder supplies JSONRPC.
  EXPECT_EQ(card.preferred_transport, "JSONRPC");
  // Skills are kept in order by name, and a skill with no name falls back to its id:
  // {"id":"s1","name":"Skill"} gives Skill and {"id":"s2"} gives s2.
  EXPECT_EQ(card.skills, (std::vector<std::string>{"Skill", "s2"}));
  // A capability of the wrong type, or a skill given as a bare string, is an error rather than a
  // default.
  EXPECT_THROW(agent_card_from_json(parse_json(R"({"name":"n","capabilities":{"streaming":"yes"}})")),
               A2AProtocolError);
  EXPECT_THROW(agent_card_from_json(parse_json(R"({"name":"n","skills":["s"]})")), A2AProtocolError);
}

}  // namespace
}  // namespace vantorel::a2a
