// Siblings whose nodes hold a process-wide lock share one lane of the worker pool: every task
// still runs exactly once beside parallel native siblings, results keep their order, and tasks
// that wait for one another are all started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/registry.hpp"

using namespace vantorel;
using namespace vantorel::graph;

namespace {

using Body = std::function<json(const NodeInput&)>;

class LaneNode final : public GraphNode {
 public:
  LaneNode(Body body, bool locked) : body_(std::move(body)), locked_(locked) {}
  asio::awaitable<NodeResult> run(NodeInput input) override {
    NodeResult result;
    result.writes.push_back({"results", body_(input)});
    co_return result;
  }
  std::string get_name() const override { return "lane"; }
  bool holds_process_lock() const override { return locked_; }

 private:
  Body body_;
  bool locked_;
};

Body& body() {
  static Body current;
  return current;
}

struct SerialLaneRun : ::testing::TestWithParam<int> {
  static void SetUpTestSuite() {
    for (bool locked : {true, false}) {
      NodeFactory::instance().register_type(
          locked ? "lane_locked" : "lane_free",
          [locked](const std::string&, const json&, const NodeContext&) {
            return std::make_unique<LaneNode>([](const NodeInput& in) { return body()(in); }, locked);
          });
    }
  }

  // split sends `n` items to "locked" and `n` to "free".
  std::unique_ptr<GraphEngine> compile(int n) {
    NodeFactory::instance().register_type(
        "lane_split", [n](const std::string&, const json&, const NodeContext&) {
          struct Split final : GraphNode {
            explicit Split(int count) : count(count) {}
            asio::awaitable<NodeResult> run(NodeInput) override {
              NodeResult result;
              for (int i = 0; i < count; ++i) {
                result.sends.push_back({"locked", {{"item", i}}, ""});
                result.sends.push_back({"free", {{"item", -i - 1}}, ""});
              }
              co_return result;
            }
            std::string get_name() const override { return "split"; }
            int count;
          };
          return std::make_unique<Split>(n);
        });
    auto engine = GraphEngine::compile(
        {{"channels", {{"results", {{"reducer", "append"}}}}},
         {"nodes", {{"split", {{"type", "lane_split"}}},
                    {"locked", {{"type", "lane_locked"}}},
                    {"free", {{"type", "lane_free"}}}}},
         {"edges", {{{"from", "__start__"}, {"to", "split"}},
                    {{"from", "locked"}, {"to", "__end__"}},
                    {{"from", "free"}, {"to", "__end__"}}}}},
        NodeContext{});
    engine->set_worker_count(static_cast<std::uint64_t>(GetParam()));
    return engine;
  }
};

RunConfig config() {
  RunConfig config;
  config.thread_id = "t";
  return config;
}

}  // namespace

TEST_P(SerialLaneRun, EveryTaskRunsOnceInItsPlace) {
  std::atomic<int> calls{0};
  body() = [&calls](const NodeInput& in) {
    ++calls;
    return in.state.get("item");
  };
  const RunResult result = compile(30)->run(config());
  json expected = json::array();
  for (int i = 0; i < 30; ++i) {
    expected.push_back(i);
    expected.push_back(-i - 1);
  }
  EXPECT_EQ(result.output["results"], expected);
  EXPECT_EQ(calls.load(), 60);
}

TEST_P(SerialLaneRun, LockedTasksThatWaitForEachOtherAllStart) {
  // Three locked tasks meet before any may finish; the free ones pass straight through. A
  // meeting that never happens fails after a while instead of hanging.
  std::mutex mutex;
  std::condition_variable met;
  int arrived = 0;
  body() = [&](const NodeInput& in) {
    const json item = in.state.get("item");
    if (item.get<int>() < 0) return item;
    std::unique_lock lock(mutex);
    ++arrived;
    met.notify_all();
    const bool all = met.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; });
    return all ? item : json("gave up");
  };
  const RunResult result = compile(3)->run(config());
  EXPECT_EQ(result.output["results"], json::array({0, -1, 1, -2, 2, -3}));
}

INSTANTIATE_TEST_SUITE_P(Workers, SerialLaneRun, ::testing::Values(4, 8),
                         [](const auto& info) { return std::to_string(info.param) + "workers"; });
