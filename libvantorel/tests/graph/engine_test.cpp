// The run loop end to end with C++ nodes: routing, fan-out, interrupts and resumes, retries,
// streaming, subgraphs and cancellation. Parallel cases run at 1, 2 and 4 workers.

#include "vantorel/graph/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>
#include <chrono>

#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/graph/registry.hpp"

using namespace vantorel;
using namespace vantorel::graph;

namespace {

using Body = std::function<NodeResult(const NodeInput&)>;

// Bodies of the test node type, by the "fn" of a node's config.
std::map<std::string, Body>& bodies() {
  // A function-local static, so the table exists before the first registration; tests fill it and
  // TearDown clears it, so within the fixture no body outlives its test.
  static std::map<std::string, Body> table;
  return table;
}

// Wraps a plain function as a graph node: run finishes without suspending and returns the body's
// result, so anything the body throws, including NodeInterrupt, reaches the engine from the
// coroutine.
class FnNode final : public GraphNode {
 public:
  FnNode(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  asio::awaitable<NodeResult> run(NodeInput input) override { co_return body_(input); }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  Body body_;
};

// A NodeResult carrying one write of value to channel, with every other field left at its default.
NodeResult write(const std::string& channel, json value) {
  NodeResult result;
  result.writes.push_back({channel, std::move(value)});
  return result;
}

// A definition entry of the test type whose config "fn" names the body in bodies() to use.
json node(const std::string& fn) {
  return {{"type", "test_fn"}, {"config", {{"fn", fn}}}};
}

void register_test_type() {
  NodeFactory::instance().register_type(
      "test_fn", [](const std::string& name, const json& config, const NodeContext&) {
        // The body is looked up with at() when the graph is compiled and copied into the node, so
        // an fn missing from bodies() throws std::out_of_range at compile time, and changing
        // bodies() later does not change an engine already compiled.
        return std::make_unique<FnNode>(name, bodies().at(config.at("fn").get<std::string>()));
      });
}

// The parameter is the engine's worker count; the instantiation at the end runs each test at 1, 2
// and 4.
class GraphEngineTest : public ::testing::TestWithParam<int> {
 protected:
  // Registered once per suite, before any test compiles a graph that names "test_fn".
  static void SetUpTestSuite() { register_test_type(); }
  void TearDown() override { bodies().clear(); }

  // Uses a fresh in-memory checkpoint store unless with_store is false, then applies the
  // parameter's worker count.
  std::unique_ptr<GraphEngine> compile(const json& definition, bool with_store = true) {
    auto engine = GraphEngine::compile(definition, NodeContext{},
                                       with_store ? std::make_shared<InMemoryCheckpointStore>()
                                                  : nullptr);
    engine->set_worker_count(static_cast<std::uint64_t>(GetParam()));
    return engine;
  }
};

RunConfig config_for(const std::string& thread, json input = json::object()) {
  RunConfig config;
  config.thread_id = thread;
  config.input = std::move(input);
  return config;
}

}  // namespace

TEST_P(GraphEngineTest, ChainAppliesWritesThroughReducers) {
  bodies()["a"] = [](const NodeInput&) { return write("log", "a"); };
  bodies()["b"] = [](const NodeInput& in) {
    // b runs after a, when log holds ["input", "a"], so it writes "b saw 2".
    return write("log", "b saw " + std::to_string(in.state.get("log").size()));
  };
  auto engine = compile({{"name", "chain"},
                         {"channels", {{"log", {{"reducer", "append"}}}}},
                         {"nodes", {{"a", node("a")}, {"b", node("b")}}},
                         {"edges", {{{"from", "__start__"}, {"to", "a"}},
                                    {{"from", "a"}, {"to", "b"}},
                                    {{"from", "b"}, {"to", "__end__"}}}}});
  const RunResult result = engine->run(config_for("t", {{"log", "input"}}));
  EXPECT_EQ(result.output["log"], json::array({"input", "a", "b saw 2"}));
  EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(result.interrupted);
  EXPECT_FALSE(result.max_steps_exhausted());
  EXPECT_FALSE(result.checkpoint_id.empty());
  EXPECT_EQ(engine->get_graph_name(), "chain");
}

TEST_P(GraphEngineTest, CheckpointsShareChannelsAStepDidNotChange) {
  bodies()["a"] = [](const NodeInput&) { return write("count", 1); };
  auto store = std::make_shared<InMemoryCheckpointStore>();
  // Compiled directly so the test keeps hold of the store; set_worker_count is not called here, so
  // this graph runs at the engine's default worker count under every parameter.
  auto engine = GraphEngine::compile(
      {{"nodes", {{"a", node("a")}, {"b", node("a")}, {"c", node("a")}}},
       {"edges", {{{"from", "__start__"}, {"to", "a"}}, {{"from", "a"}, {"to", "b"}},
                  {{"from", "b"}, {"to", "c"}}}}},
      NodeContext{}, store);
  json history = json::array();
  for (int i = 0; i < 100; ++i) history.push_back({{"role", "user"}, {"content", i}});
  engine->run(config_for("t", {{"history", history}, {"count", 0}}));
  // Four checkpoints; one stored history, four distinct counts.
  EXPECT_EQ(store->list("t", -1).size(), 4u);
  EXPECT_EQ(store->blob_count(), 5u);
  EXPECT_EQ(store->load_latest("t")->channel_values["history"], history);
}

TEST_P(GraphEngineTest, SavedCheckpointsKeepTheirListsWhileLaterStepsAppend) {
  // Each node appends its own name from ctx.node_name, so the saved log grows by one per step.
  bodies()["add"] = [](const NodeInput& in) { return write("log", in.ctx.node_name); };
  auto store = std::make_shared<InMemoryCheckpointStore>();
  auto engine = GraphEngine::compile(
      {{"channels", {{"log", {{"reducer", "append"}}}}},
       {"nodes", {{"a", node("add")}, {"b", node("add")}, {"c", node("add")}}},
       {"edges", {{{"from", "__start__"}, {"to", "a"}}, {{"from", "a"}, {"to", "b"}},
                  {{"from", "b"}, {"to", "c"}}}}},
      NodeContext{}, store);
  engine->set_worker_count(static_cast<std::uint64_t>(GetParam()));
  EXPECT_EQ(engine->run(config_for("t", {{"log", "in"}})).output["log"],
            json::array({"in", "a", "b", "c"}));
  std::vector<std::size_t> sizes;
  for (const Checkpoint& listed : store->list("t", -1)) {
    sizes.push_back(store->load_by_id(listed.id)->channel_values["log"].size());
  }
  std::sort(sizes.begin(), sizes.end());
  // The four checkpoints hold lists of 1 to 4 items: ["in"], then one more for each of a, b and c;
  // if a later append changed a saved list in place, an earlier checkpoint would show more items
  // than it had.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4}));
}

TEST_P(GraphEngineTest, SendsFanOutAndJoinInDeterministicOrder) {
  bodies()["split"] = [](const NodeInput&) {
    NodeResult result;
    // Twenty sends to "work", each with its own item; split has no edge to work, so the sends
    // alone schedule those tasks.
    for (int i = 0; i < 20; ++i) result.sends.push_back({"work", {{"item", i}}, ""});
    return result;
  };
  std::atomic<int> calls{0};
  bodies()["work"] = [&calls](const NodeInput& in) {
    ++calls;
    // Each send's payload is what its task reads as its state, so item i gives i * 10.
    return write("results", in.state.get("item").get<int>() * 10);
  };
  auto engine = compile({{"channels", {{"results", {{"reducer", "append"}}}}},
                         {"nodes", {{"split", node("split")}, {"work", node("work")}}},
                         {"edges", {{{"from", "__start__"}, {"to", "split"}},
                                    {{"from", "work"}, {"to", "__end__"}}}}});
  const RunResult result = engine->run(config_for("t"));
  json expected = json::array();
  for (int i = 0; i < 20; ++i) expected.push_back(i * 10);
  // The results must come in send order, 0, 10 up to 190, at every worker count, not in the order
  // the tasks happen to finish.
  EXPECT_EQ(result.output["results"], expected);
  EXPECT_EQ(calls.load(), 20);
}

TEST_P(GraphEngineTest, CommandsAndConditionsRouteAndMaxStepsStopsLoops) {
  bodies()["decide"] = [](const NodeInput& in) {
    NodeResult result;
    const json count = in.state.get("count");
    // On the first pass count is null, so decide goes to "count" and writes route = "x"; the
    // conditional edge then sends count back to itself on every step.
    result.command = Command{count.is_null() ? "count" : "__end__", {{"route", "x"}}};
    return result;
  };
  bodies()["count"] = [](const NodeInput& in) {
    const json count = in.state.get("count");
    return write("count", count.is_null() ? 1 : count.get<int>() + 1);
  };
  auto engine = compile(
      {{"nodes", {{"decide", node("decide")}, {"count", node("count")}}},
       {"edges", {{{"from", "__start__"}, {"to", "decide"}}}},
       {"conditional_edges",
        {{{"from", "count"}, {"condition", "route_channel"}, {"routes", {{"x", "count"}}}}}}});
  RunConfig config = config_for("t");
  config.max_steps = 5;
  const RunResult result = engine->run(config);
  EXPECT_TRUE(result.max_steps_exhausted());
  // Step 1 runs decide and steps 2 to 5 run count, writing 1, 2, 3 and 4, so the run stops at 4
  // with count still pending in next_nodes.
  EXPECT_EQ(result.output["count"], 4);
  EXPECT_EQ(result.output["_vantorel"]["next_nodes"], json::array({"count"}));
}

TEST_P(GraphEngineTest, ResumeRunsOnlyTheInterruptedTaskAndAppliesSiblingsOnce) {
  std::atomic<int> sibling_runs{0};
  bodies()["sibling"] = [&sibling_runs](const NodeInput&) {
    ++sibling_runs;
    return write("log", "sibling");
  };
  bodies()["ask"] = [](const NodeInput& in) -> NodeResult {
    // With no resume value the node pauses the run; on resume the same node runs again and
    // receives the answer instead.
    if (!in.ctx.resume_value) throw NodeInterrupt("need approval", {{"question", "ok?"}});
    return write("log", "answer " + in.ctx.resume_value->get<std::string>());
  };
  bodies()["after"] = [](const NodeInput&) { return write("log", "after"); };
  auto engine = compile({{"channels", {{"log", {{"reducer", "append"}}}}},
                         {"nodes", {{"sibling", node("sibling")}, {"ask", node("ask")},
                                    {"after", node("after")}}},
                         {"edges", {{{"from", "__start__"}, {"to", "sibling"}},
                                    {{"from", "__start__"}, {"to", "ask"}},
                                    {{"from", "ask"}, {"to", "after"}}}}});
  const RunResult paused = engine->run(config_for("t"));
  ASSERT_TRUE(paused.interrupted);
  EXPECT_EQ(paused.interrupt_node, "ask");
  // The thrown value is reported under "value" and the reason text under "reason".
  EXPECT_EQ(paused.interrupt_value, (json{{"value", {{"question", "ok?"}}}, {"reason", "need approval"}}));
  EXPECT_EQ(engine->checkpoint_store()->load_latest("t")->interrupt_phase,
            CheckpointPhase::NodeInterrupt);

  const RunResult done = engine->resume("t", "yes", {});
  EXPECT_FALSE(done.interrupted);
  // sibling ran in the same step as ask but is not run again on resume; its write is applied once,
  // before ask's answer.
  EXPECT_EQ(sibling_runs.load(), 1);
  EXPECT_EQ(done.output["log"], json::array({"sibling", "answer yes", "after"}));

  // Resuming from the interrupt checkpoint again replays that step exactly once more.
  const RunResult again = engine->resume_from(config_for("t"), paused.checkpoint_id, "no", {},
                                              {}, {});
  EXPECT_EQ(again.output["log"], json::array({"sibling", "answer no", "after"}));
  // sibling_runs is still 1, so its write in this replay came from the saved step, not from a new
  // run.
  EXPECT_EQ(sibling_runs.load(), 1);
}

TEST_P(GraphEngineTest, FailedNodeIsRetriedThenReportedWithItsOwnError) {
  std::atomic<int> attempts{0};
  bodies()["flaky"] = [&attempts](const NodeInput&) -> NodeResult {
    // flaky fails twice and succeeds on its third call, the last one that two retries allow.
    if (++attempts < 3) throw std::runtime_error("transient");
    return write("ok", true);
  };
  bodies()["broken"] = [](const NodeInput&) -> NodeResult { throw std::out_of_range("bad index"); };
  const json definition = {{"nodes", {{"flaky", node("flaky")}, {"broken", node("broken")}}},
                           {"edges", {{{"from", "__start__"}, {"to", "flaky"}},
                                      {{"from", "flaky"}, {"to", "broken"}}}}};
  auto engine = compile(definition);
  RetryPolicy policy;
  policy.max_retries = 2;
  policy.initial_delay_ms = 1;
  engine->set_retry_policy(policy);
  try {
    engine->run(config_for("t"));
    FAIL() << "the run should fail";
  } catch (const NodeExecutionError& error) {
    EXPECT_EQ(error.node_name(), "broken");
    // With max_retries at 2, broken is called 1 + 2 = 3 times, and the error keeps its original
    // std::out_of_range.
    EXPECT_EQ(error.attempts(), 3);
    EXPECT_THROW(std::rethrow_exception(error.inner()), std::out_of_range);
  }
  EXPECT_EQ(attempts.load(), 3);
}

TEST_P(GraphEngineTest, FailedNodeCancelsItsRunningSiblingsAndItsErrorReachesTheCaller) {
  // "slow" waits (bounded) for its token; "broken" fails once it knows "slow" is waiting, when
  // the two run at once. At one worker "slow" comes second and must never start.
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_saw_cancel{false};
  std::atomic<bool> slow_timed_out{false};
  bodies()["broken"] = [&](const NodeInput&) -> NodeResult {
    // With two or more workers, broken waits up to about 2 s for slow to start, so the cancel
    // lands while slow is running.
    if (GetParam() > 1) {
      for (int i = 0; i < 2000 && !slow_started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    throw std::logic_error("broken node");
  };
  bodies()["slow"] = [&](const NodeInput& in) -> NodeResult {
    slow_started = true;
    // slow polls its token once a millisecond for up to about 10 s; slow_timed_out is set only if
    // no cancel came in that time.
    for (int i = 0; i < 10000; ++i) {
      if (in.ctx.cancel_token && in.ctx.cancel_token->is_cancelled()) {
        slow_saw_cancel = true;
        return write("late", true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    slow_timed_out = true;
    return write("late", true);
  };
  auto engine = compile({{"nodes", {{"broken", node("broken")}, {"slow", node("slow")}}},
                         {"edges", {{{"from", "__start__"}, {"to", "broken"}},
                                    {{"from", "__start__"}, {"to", "slow"}}}}});
  RetryPolicy policy;
  policy.max_retries = 1;
  policy.initial_delay_ms = 1;
  engine->set_retry_policy(policy);
  // A token of the caller's own stays untouched: only the step's tasks are cancelled.
  RunConfig config = config_for("t");
  config.cancel_token = std::make_shared<CancelToken>();
  try {
    engine->run(config);
    FAIL() << "the run should fail";
  } catch (const NodeExecutionError& error) {
    EXPECT_EQ(error.node_name(), "broken");
    // max_retries is 1, so broken is called twice before its error is reported.
    EXPECT_EQ(error.attempts(), 2);
    EXPECT_THROW(std::rethrow_exception(error.inner()), std::logic_error);
  }
  EXPECT_FALSE(slow_timed_out.load());
  // The caller's own token is left uncancelled; only the step's tasks are stopped.
  EXPECT_FALSE(config.cancel_token->is_cancelled());
  if (GetParam() > 1) {
    EXPECT_TRUE(slow_saw_cancel.load());
  } else {
    EXPECT_FALSE(slow_started.load());
  }
}

TEST_P(GraphEngineTest, StreamModeFiltersEvents) {
  bodies()["a"] = [](const NodeInput& in) {
    if (in.stream_cb) (*in.stream_cb)({GraphEvent::Type::LLM_TOKEN, "a", {{"token", "hi"}}});
    return write("x", 1);
  };
  auto engine = compile({{"nodes", {{"a", node("a")}}},
                         {"edges", {{{"from", "__start__"}, {"to", "a"}}}}});
  auto types_for = [&](StreamMode mode) {
    std::vector<GraphEvent::Type> types;
    RunConfig config = config_for("t");
    config.stream_mode = mode;
    engine->run_stream(config, [&](const GraphEvent& event) {
      // Events with an empty node_name are skipped, so only per-node events are compared for each
      // mode.
      if (!event.node_name.empty()) types.push_back(event.type);
    });
    return types;
  };
  using T = GraphEvent::Type;
  EXPECT_EQ(types_for(StreamMode::EVENTS), (std::vector<T>{T::NODE_START, T::NODE_END}));
  EXPECT_EQ(types_for(StreamMode::TOKENS), (std::vector<T>{T::LLM_TOKEN}));
  EXPECT_EQ(types_for(StreamMode::UPDATES), (std::vector<T>{T::CHANNEL_WRITE}));
  // Under ALL the token that a emits mid-run falls between its start and end, and the channel
  // write follows the node's end.
  EXPECT_EQ(types_for(StreamMode::ALL),
            (std::vector<T>{T::NODE_START, T::LLM_TOKEN, T::NODE_END, T::CHANNEL_WRITE}));
}

TEST_P(GraphEngineTest, SubgraphRunsOnTheParentStateAndWritesBack) {
  // The subgraph reads the parent's x, 1, and writes 2 back; outer then copies that 2 into y.
  bodies()["inner"] = [](const NodeInput& in) { return write("x", in.state.get("x").get<int>() + 1); };
  bodies()["outer"] = [](const NodeInput& in) { return write("y", in.state.get("x")); };
  json inner = {{"nodes", {{"inner", node("inner")}}},
                {"edges", {{{"from", "__start__"}, {"to", "inner"}}}}};
  auto engine = compile({{"subgraphs", {{"child", inner}}},
                         {"nodes", {{"sub", {{"type", "subgraph"}, {"config", {{"graph", "child"}}}}},
                                    {"outer", node("outer")}}},
                         {"edges", {{{"from", "__start__"}, {"to", "sub"}},
                                    {{"from", "sub"}, {"to", "outer"}}}}});
  const RunResult result = engine->run(config_for("t", {{"x", 1}}));
  EXPECT_EQ(result.output["x"], 2);
  EXPECT_EQ(result.output["y"], 2);
  // Nodes of the subgraph appear in the trace under the subgraph node's name, as "sub/inner".
  EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"sub", "sub/inner", "outer"}));
}

// Each event of the subgraph's nodes comes once, named by the node's path, across the pause: the
// write made before it is not reported again when the resumed subgraph's result is applied.
TEST_P(GraphEngineTest, InterruptInsideASubgraphResumesWithTheAnswer) {
  bodies()["first"] = [](const NodeInput&) { return write("log", "first"); };
  bodies()["ask"] = [](const NodeInput& in) -> NodeResult {
    if (!in.ctx.resume_value) throw NodeInterrupt("ok?", "question");
    return write("log", in.ctx.resume_value->get<std::string>());
  };
  json inner = {{"channels", {{"log", {{"reducer", "append"}}}}},
                {"nodes", {{"first", node("first")}, {"ask", node("ask")}}},
                {"edges", {{{"from", "__start__"}, {"to", "first"}}, {{"from", "first"}, {"to", "ask"}}}}};
  auto engine = compile({{"subgraphs", {{"child", inner}}},
                         {"channels", {{"log", {{"reducer", "append"}}}}},
                         {"nodes", {{"sub", {{"type", "subgraph"}, {"config", {{"graph", "child"}}}}}}},
                         {"edges", {{{"from", "__start__"}, {"to", "sub"}}}}});
  using T = GraphEvent::Type;
  std::vector<std::pair<T, std::string>> events;
  std::mutex events_mutex;
  auto record = [&](const GraphEvent& event) {
    std::lock_guard lock(events_mutex);
    if (!event.node_name.empty()) events.emplace_back(event.type, event.node_name);
  };
  const RunResult paused = engine->run_stream(config_for("t"), record);
  ASSERT_TRUE(paused.interrupted);
  // The interrupt is reported against the parent's node, "sub", while the events name the inner
  // node as "sub/ask".
  EXPECT_EQ(paused.interrupt_node, "sub");
  EXPECT_EQ(paused.interrupt_value["value"], "question");
  EXPECT_EQ(paused.execution_trace, (std::vector<std::string>{"sub", "sub/first", "sub/ask"}));
  EXPECT_EQ(events, (std::vector<std::pair<T, std::string>>{
                        {T::NODE_START, "sub"}, {T::NODE_START, "sub/first"},
                        {T::NODE_END, "sub/first"}, {T::CHANNEL_WRITE, "sub/first"},
                        {T::NODE_START, "sub/ask"}, {T::INTERRUPT, "sub/ask"}}));
  events.clear();
  const RunResult done = engine->resume("t", "yes", record);
  EXPECT_EQ(done.output["log"], json::array({"first", "yes"}));
  // On resume first is not run again and its write is not reported twice; only ask runs, and sub
  // ends.
  EXPECT_EQ(events, (std::vector<std::pair<T, std::string>>{
                        {T::NODE_START, "sub"}, {T::NODE_START, "sub/ask"},
                        {T::NODE_END, "sub/ask"}, {T::CHANNEL_WRITE, "sub/ask"},
                        {T::NODE_END, "sub"}}));
}

TEST_P(GraphEngineTest, CancelledTokenStopsTheRun) {
  auto token = std::make_shared<CancelToken>();
  bodies()["a"] = [token](const NodeInput&) {
    // The token is cancelled from inside a, yet a still returns its write; the run must stop
    // before b's step.
    token->cancel();
    return write("x", 1);
  };
  bodies()["b"] = [](const NodeInput&) -> NodeResult { ADD_FAILURE() << "ran after cancel"; return {}; };
  auto engine = compile({{"nodes", {{"a", node("a")}, {"b", node("b")}}},
                         {"edges", {{{"from", "__start__"}, {"to", "a"}}, {{"from", "a"}, {"to", "b"}}}}});
  RunConfig config = config_for("t");
  config.cancel_token = token;
  EXPECT_THROW(engine->run(config), CancelledException);
}

// Names each instantiation by its worker count, such as "2threads".
INSTANTIATE_TEST_SUITE_P(Workers, GraphEngineTest, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

TEST(GraphEngine, ResumeWithoutStoreOrCheckpointSaysWhatToDo) {
  // Not part of the fixture, so the suite setup has not run and the test type is registered here.
  register_test_type();
  bodies()["a"] = [](const NodeInput&) { return NodeResult{}; };
  auto engine = GraphEngine::compile(
      {{"nodes", {{"a", {{"type", "test_fn"}, {"config", {{"fn", "a"}}}}}}},
       {"edges", {{{"from", "__start__"}, {"to", "a"}}}}},
      NodeContext{});
  // With no store set, resume has nowhere to load from and throws std::runtime_error.
  EXPECT_THROW(engine->resume("t", json(), {}), std::runtime_error);
  engine->set_checkpoint_store(std::make_shared<InMemoryCheckpointStore>());
  try {
    // With a store but no checkpoint for the thread, the error text says "no checkpoint".
    engine->resume("missing", json(), {});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no checkpoint"), std::string::npos);
  }
}
