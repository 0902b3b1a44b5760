// The tool gate sees every call of a batch before any runs: Allow may rewrite arguments, Deny
// answers the model with the reason, Interrupt pauses the run and a resume gates again.

#include <gtest/gtest.h>

#include <vector>

#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/model/provider.hpp"
#include "vantorel/model/tool.hpp"

using namespace vantorel;
using namespace vantorel::graph;

namespace {

// Each argument object handed to the tool is kept in `calls`, so the test sees both whether the
// tool ran and which arguments reached it once the gate had rewritten them.
class Echo final : public Tool {
 public:
  ChatTool get_definition() const override { return {"echo", "Echoes its arguments", json::object()}; }
  std::string execute(const json& args) override {
    calls.push_back(args);
    // The result is the serialised arguments, which becomes the tool message content, so a
    // rewritten call reads back as {"a":40}.
    return dump_json(args);
  }
  std::string get_name() const override { return "echo"; }
  std::vector<json> calls;
};

// Asks for two echo calls, then answers.
class TwoCalls final : public Provider {
 public:
  // The reply depends only on the last message: after a tool result it answers "done", otherwise
  // it asks for c1 and c2, so the model and tools loop ends after one round of tools.
  ChatCompletion complete(const CompletionParams& params) override {
    ChatCompletion reply;
    reply.message.role = "assistant";
    if (!params.messages.empty() && params.messages.back().role == "tool") {
      reply.message.content = "done";
    } else {
      reply.message.tool_calls = {{.id = "c1", .name = "echo", .arguments = R"({"a":1})", .signature = ""},
                                  {.id = "c2", .name = "echo", .arguments = R"({"b":2})", .signature = ""}};
    }
    return reply;
  }
  std::string get_name() const override { return "two-calls"; }
};

}  // namespace

TEST(ToolGate, GatesTheWholeBatchBeforeAnyToolRuns) {
  auto tool = std::make_shared<Echo>();
  NodeContext context;
  context.provider = std::make_shared<TwoCalls>();
  context.tools = {tool};
  // The graph loops model, tools, model until has_tool_calls is false; the checkpoint store is
  // what lets the paused run be resumed under thread "t".
  auto engine = GraphEngine::compile(
      {{"channels", {{"messages", {{"reducer", "append"}}}}},
       {"nodes", {{"model", {{"type", "llm_call"}}}, {"tools", {{"type", "tool_dispatch"}}}}},
       {"edges", {{{"from", "__start__"}, {"to", "model"}}, {{"from", "tools"}, {"to", "model"}}}},
       {"conditional_edges", {{{"from", "model"}, {"condition", "has_tool_calls"},
                               {"routes", {{"true", "tools"}, {"false", "__end__"}}}}}}},
      context, std::make_shared<InMemoryCheckpointStore>());

  std::vector<std::string> gated;
  // The gate never reads what the resume value says ("yes" and "no" are treated alike); it
  // interrupts whenever a call has no resume value and otherwise decides by call id.
  engine->set_tool_gate([&gated](ToolCall call, ToolGateContext gate) -> asio::awaitable<ToolDecision> {
    gated.push_back(call.id);
    if (!gate.resume_value) co_return ToolDecision::interrupt("approve?", json{{"call", call.id}});
    if (call.id == "c1") co_return ToolDecision::allow(json{{"a", 40}});
    co_return ToolDecision::deny("not allowed");
  });

  RunConfig config;
  config.thread_id = "t";
  config.input = {{"messages", json::array({{{"role", "user"}, {"content", "go"}}})}};
  const RunResult paused = engine->run(config);
  ASSERT_TRUE(paused.interrupted);
  EXPECT_EQ(paused.interrupt_node, "tools");
  // The payload of the first interrupting call, c1, comes back under "value".
  EXPECT_EQ(paused.interrupt_value["value"], (json{{"call", "c1"}}));
  EXPECT_TRUE(tool->calls.empty());
  // Both calls were gated before the pause, yet neither reached the tool.
  EXPECT_EQ(gated, (std::vector<std::string>{"c1", "c2"}));

  // The answer approves only the call the person was shown; the other is asked about next.
  const RunResult next = engine->resume("t", "yes", {});
  ASSERT_TRUE(next.interrupted);
  EXPECT_EQ(next.interrupt_value["value"], (json{{"call", "c2"}}));
  EXPECT_TRUE(tool->calls.empty());

  // Now c2 holds the resume value and is denied, and only then does the batch run: c1 executes
  // with its rewritten arguments and c2 never reaches the tool.
  const RunResult done = engine->resume("t", "no", {});
  ASSERT_FALSE(done.interrupted);
  ASSERT_EQ(tool->calls.size(), 1u);
  EXPECT_EQ(tool->calls[0], (json{{"a", 40}}));
  const json& messages = done.output["messages"];
  // Messages are the user prompt, the assistant's calls, c1's result, c2's denial reason as its
  // tool message, and the final "done".
  EXPECT_EQ(messages[2]["content"], R"({"a":40})");
  EXPECT_EQ(messages[3]["content"], "not allowed");
  EXPECT_EQ(messages.back()["content"], "done");
}
