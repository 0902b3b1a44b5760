// The graph records, state, registries and store as the run loop relies on them.

#include <gtest/gtest.h>

#include <thread>

#include "vantorel/graph/compiler.hpp"
#include "vantorel/graph/messages.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/graph/state.hpp"
#include "vantorel/graph/store.hpp"

namespace vantorel::graph {
namespace {

TEST(GraphState, CopiesShareValuesAndCountVersions) {
  GraphState state;
  state.declare("messages", json::array());
  state.set("x", 1);
  state.apply(ChannelWrite{"messages", json::array({"a", "b"})}, "append");
  state.apply(ChannelWrite{"messages", "c"}, "append");

  // The copy is made before the overwrite so the next lines can show that a write to the state
  // leaves a copy's shared value alone.
  GraphState copy = state;
  EXPECT_EQ(copy.find("messages"), state.find("messages"));  // shared, not copied
  // Overwrite mode replaces the channel's value even though the channel's reducer is append. The
  // copy still holds the old value, so the state must give the channel a new value instead of
  // changing the shared one.
  state.apply(ChannelWrite{"messages", json::array({"z"}), ChannelWrite::Mode::OVERWRITE},
              "append");

  // An appended array adds each of its elements ("a", "b"), while an appended scalar ("c") adds
  // itself as one element, so the copy reads [a, b, c].
  EXPECT_EQ(copy.get("messages"), json::array({"a", "b", "c"}));
  EXPECT_EQ(state.get("messages"), json::array({"z"}));
  // Three applies to messages give its version 3. Together with the set of x, the state's global
  // count reaches 4.
  EXPECT_EQ(state.channel_version("messages"), 3u);
  EXPECT_EQ(state.global_version(), 4u);
  EXPECT_TRUE(state.get("missing").is_null());

  // The round trip is checked by comparing serialized forms. A bare JSON array is not a serialized
  // state, so deserialize refuses it with invalid_argument.
  GraphState restored = GraphState::deserialize(state.serialize());
  EXPECT_EQ(restored.serialize(), state.serialize());
  EXPECT_THROW(GraphState::deserialize(json::array()), std::invalid_argument);
}

TEST(GraphState, AppendsInPlaceOnlyToAValueNothingElseShares) {
  GraphState state;
  state.declare("log", json::array());
  state.apply(ChannelWrite{"log", "a"}, "append");
  const json* before = state.find("log");
  // Right after the first append this state is the value's only holder, so appending the array can
  // grow it where it lies.
  state.apply(ChannelWrite{"log", json::array({"b", "c"})}, "append");
  EXPECT_EQ(state.find("log"), before);  // this state's alone: no copy
  EXPECT_EQ(state.get("log"), json::array({"a", "b", "c"}));

  // A copy (as a checkpoint or a Send's view holds) keeps what it saw.
  GraphState copy = state;
  // The copy now shares the value, so this append must build a new value for the state and leave
  // the copy's value as it was.
  state.apply(ChannelWrite{"log", "d"}, "append");
  EXPECT_EQ(copy.get("log"), json::array({"a", "b", "c"}));
  EXPECT_EQ(state.get("log"), json::array({"a", "b", "c", "d"}));
  // Versions belong to each state: log had version 2 when copied (two appends), and only the
  // original saw the third.
  EXPECT_EQ(state.channel_version("log"), 3u);
  EXPECT_EQ(copy.channel_version("log"), 2u);

  // A value handed in from outside is never changed, even when the state holds the last reference.
  auto outside = std::make_shared<const json>(json::array({1}));
  // The state takes a shared value whose owner, outside, still holds it. The append must then
  // produce a new value rather than change *outside.
  state.set_shared("ext", outside);
  state.apply(ChannelWrite{"ext", 2}, "append");
  EXPECT_EQ(*outside, json::array({1}));
  outside.reset();
  // After outside lets go, a further append builds on [1, 2], the value the first append produced,
  // giving [1, 2, 3].
  state.apply(ChannelWrite{"ext", 3}, "append");
  EXPECT_EQ(state.get("ext"), json::array({1, 2, 3}));

  // A scalar channel still becomes a list around its value.
  state.set("one", "x");
  // Appending onto a non-array value first wraps it, so "x" plus "y" gives [x, y].
  state.apply(ChannelWrite{"one", "y"}, "append");
  EXPECT_EQ(state.get("one"), json::array({"x", "y"}));
}

TEST(GraphState, MessagesRoundTripAndSkipNonMessages) {
  ChatMessage reply;
  reply.role = "assistant";
  reply.tool_calls.push_back(ToolCall{"c1", "search", "{\"q\":1}", ""});
  GraphState state;
  state.set("messages", json::array({message_to_json(reply), 7,
                                     json{{"role", "tool"}, {"content", nullptr},
                                          {"tool_call_id", "c1"}}}));
  // Of the three stored entries, the number 7 is not a message and is skipped, leaving the
  // assistant reply and the tool message.
  auto messages = state.get_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].tool_calls.at(0).arguments, "{\"q\":1}");
  EXPECT_EQ(messages[1].tool_call_id, "c1");
  // A null content reads back as an empty string.
  EXPECT_EQ(messages[1].content, "");
  // The wire form of tool calls reads the same.
  auto wire = message_from_json(parse_json(
      R"({"role":"assistant","tool_calls":[{"id":"c2","function":{"name":"f","arguments":{"a":1}}}]})"));
  // In the wire form, name and arguments sit under "function". Arguments given as a JSON object
  // read back as their compact text.
  EXPECT_EQ(wire->tool_calls.at(0).name, "f");
  EXPECT_EQ(wire->tool_calls.at(0).arguments, "{\"a\":1}");
}

TEST(GraphState, EveryMessageFieldReadsBackWhateverTheMemberOrder) {
  ChatMessage full;
  full.role = "assistant";
  full.content = "text";
  full.tool_calls.push_back(ToolCall{"c1", "search", "{}", "sig"});
  full.tool_call_id = "c0";
  full.tool_name = "lookup";
  full.reasoning_content = "because";
  full.cache_breakpoint = true;
  full.ephemeral = true;
  full.image_urls = {"https://example.com/a.png"};
  json reversed = json::object();
  const json forward = message_to_json(full);
  // The loop copies each member from last to first into reversed, so both forms carry the same
  // members and differ at most in order.
  for (auto it = forward.rbegin(); it != forward.rend(); ++it) reversed[it.key()] = it.value();
  for (const json& value : {forward, reversed}) {
    auto message = message_from_json(value);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->role, "assistant");
    EXPECT_EQ(message->content, "text");
    EXPECT_EQ(message->tool_calls.at(0).signature, "sig");
    EXPECT_EQ(message->tool_call_id, "c0");
    EXPECT_EQ(message->tool_name, "lookup");
    EXPECT_EQ(message->reasoning_content, "because");
    EXPECT_TRUE(message->cache_breakpoint);
    EXPECT_TRUE(message->ephemeral);
    EXPECT_EQ(message->image_urls, full.image_urls);
  }
  // "name" stands in for a missing tool name; content that is not text reads as its JSON.
  auto tool = message_from_json(json{{"content", {{"a", 1}}}, {"name", "f"}, {"role", "tool"}});
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->tool_name, "f");
  EXPECT_EQ(tool->content, "{\"a\":1}");
  // A value without a role, or with a role that is not a string, reads as an empty result instead
  // of a message.
  EXPECT_FALSE(message_from_json(json{{"content", "no role"}}));
  EXPECT_FALSE(message_from_json(json{{"role", 1}}));
}

TEST(ReducerRegistry, BuiltInsMerge) {
  auto& reducers = ReducerRegistry::instance();
  // Overwrite returns the incoming value. Appending onto null starts a new array. Merge keeps a
  // and takes b from the incoming object.
  EXPECT_EQ(reducers.reduce("overwrite", 1, 2), json(2));
  EXPECT_EQ(reducers.reduce("append", json(), 1), json::array({1}));
  EXPECT_EQ(reducers.reduce("merge", json{{"a", 1}, {"b", 1}}, json{{"b", 2}}),
            (json{{"a", 1}, {"b", 2}}));
  // Merge refuses a current value that is not an object, and an unknown reducer name is refused
  // with the same exception.
  EXPECT_THROW(reducers.reduce("merge", json::array(), json{{"a", 1}}), std::invalid_argument);
  EXPECT_THROW(reducers.reduce("no_such", 1, 2), std::invalid_argument);
}

TEST(ConditionRegistry, BuiltInsRoute) {
  auto& conditions = ConditionRegistry::instance();
  GraphState state;
  state.set("messages", json::array({json{{"role", "assistant"},
                                          {"tool_calls", json::array({json{{"id", "1"}}})}}}));
  // Conditions answer with route labels as strings: "true" when the last assistant message carries
  // tool calls, "false" when it carries only content.
  EXPECT_EQ(conditions.evaluate("has_tool_calls", state), "true");
  state.set("messages", json::array({json{{"role", "assistant"}, {"content", "hi"}}}));
  EXPECT_EQ(conditions.evaluate("has_tool_calls", state), "false");

  state.set("intent", "billing");
  EXPECT_EQ(conditions.evaluate("route_channel", state, json{{"channel", "intent"}}), "billing");
  // route_channel needs its channel name from the config argument; called without one it throws
  // runtime_error.
  EXPECT_THROW(conditions.evaluate("route_channel", state), std::runtime_error);
}

TEST(InMemoryStore, PrefixSearchAndConcurrentWriters) {
  InMemoryStore store;
  store.put({"users", "u1"}, "a", 1);
  store.put({"users2"}, "b", 2);
  // A put to the same namespace and key replaces the earlier value, so three puts leave 2 items.
  store.put({"users", "u1"}, "a", 3);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.get({"users", "u1"}, "a")->value, json(3));
  // Lookup needs the exact namespace: {"users"} does not reach the item under {"users", "u1"}.
  EXPECT_FALSE(store.get({"users"}, "a").has_value());
  EXPECT_EQ(store.search({"users"}, 10).size(), 1u);  // whole parts: users2 is not under users
  EXPECT_EQ(store.list_namespaces({}).size(), 2u);

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) store.put({"t" + std::to_string(t)}, std::to_string(i), i);
    });
  }
  for (auto& w : writers) w.join();
  // Each of the 4 writers puts 200 distinct keys in its own namespace, giving 800 items, plus the
  // 2 from before: 802.
  EXPECT_EQ(store.size(), 802u);
}

TEST(GraphCompiler, CompilesEdgesRoutesAndBarriers) {
  const json def = parse_json(R"({
    "name": "g",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"a": {"type": "llm_call"}, "b": {"type": "tool_dispatch"},
              "c": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}],
    "conditional_edges": [{"from": "b", "condition": "has_tool_calls",
                           "routes": {"true": "a", "false": "c"}}],
    "barriers": [{"wait_for": ["a", "b"], "then": "c"}]
  })");
  CompiledGraph g = GraphCompiler::compile(def, NodeContext{});
  EXPECT_TRUE(GraphValidator::validate(g).diagnostics.empty())
      << GraphValidator::validate(g).summary();
  EXPECT_EQ(g.name, "g");
  // The entry is the target of the edge from "__start__", here "a".
  EXPECT_EQ(g.entry, "a");
  EXPECT_EQ(g.nodes.size(), 3u);
  EXPECT_EQ(g.reducer_for("messages"), "append");
  EXPECT_EQ(g.conditional_edges.at(0).target_for("false"), "c");
  // A label with no route is refused with runtime_error instead of falling through to some node.
  EXPECT_THROW(g.conditional_edges.at(0).target_for("maybe"), std::runtime_error);
}

}  // namespace
}  // namespace vantorel::graph

namespace vantorel::graph {
namespace {

class CountingNode final : public GraphNode {
 public:
  explicit CountingNode(std::string name) : name_(std::move(name)) {}
  // The node returns an empty result; it exists only so the factory has something to build.
  asio::awaitable<NodeResult> run(NodeInput) override { co_return NodeResult{}; }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
};

TEST(GraphCompiler, BuildsNodesWithTheirConfigAndRefusesFaultyDefinitions) {
  std::vector<json> configs;
  NodeFactory::instance().register_type(
      "counting", [&configs](const std::string& name, const json& config, const NodeContext&) {
        configs.push_back(config);
        return std::make_unique<CountingNode>(name);
      });
  const json good = parse_json(R"({"nodes": {"a": {"type": "counting", "config": {"k": 1}}},
                                   "edges": [{"from": "__start__", "to": "a"}]})");
  CompiledGraph g = GraphCompiler::compile_checked(good, NodeContext{});
  EXPECT_EQ(g.nodes.at("a")->get_name(), "a");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0], (json{{"k", 1}}));

  json bad = good;
  // The added edge is the second in the list and names a node that does not exist. The error must
  // therefore point at "$.edges[1].to", and the report must hold exactly one error, with code E3.
  bad["edges"].push_back({{"from", "a"}, {"to", "ghost"}});
  try {
    GraphCompiler::compile_checked(bad, NodeContext{});
    FAIL() << "a dangling edge must not compile";
  } catch (const GraphDefinitionError& e) {
    ASSERT_EQ(e.report().errors().size(), 1u);
    EXPECT_EQ(e.report().errors()[0]->code, "E3");
    EXPECT_NE(std::string(e.what()).find("$.edges[1].to"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantorel::graph
