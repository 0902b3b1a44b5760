// Siblings whose nodes hold a process-wide lock share one lane on the run's own thread: every
// task still runs exactly once beside parallel native siblings, results keep their order, tasks
// that wait for one another are all started, and what a task lets out, the run's end and the
// engine's end leave nothing behind that a helper or the lane's watcher could still reach.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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

void spend_processor_time(std::chrono::nanoseconds amount) {
  const auto used = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto until = used() + amount;
  while (used() < until) {
  }
}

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

TEST_P(SerialLaneRun, LockedTasksThatKeepTheLockStayOnTheRunsThread) {
  // Each locked task works on the processor a little, as one holding the interpreter lock does.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  body() = [&](const NodeInput& in) {
    const json item = in.state.get("item");
    if (item.get<int>() >= 0) {
      spend_processor_time(std::chrono::microseconds(100));
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    return item;
  };
  compile(200)->run(config());
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_P(SerialLaneRun, WhatATaskLetsOutFailsTheRunOnceEveryTaskHasEnded) {
  // The event sink throws on the start of a locked task that a helper may be running beside
  // others that sleep: the run ends with that error, and no task is left running.
  std::atomic<int> running{0};
  body() = [&](const NodeInput& in) {
    ++running;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
    return in.state.get("item");
  };
  auto engine = compile(20);
  RunConfig streamed = config();
  streamed.stream_mode = StreamMode::EVENTS;
  std::atomic<int> starts{0};
  const EventSink sink = [&](const GraphEvent& event) {
    if (event.type == GraphEvent::Type::NODE_START && event.node_name == "locked" &&
        ++starts == 7) {
      throw std::runtime_error("the sink broke");
    }
  };
  EXPECT_THROW(
      {
        try {
          engine->run_stream(streamed, sink);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "the sink broke");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(engine->run(config()).output["results"].size(), 40u);
}

TEST_P(SerialLaneRun, ConcurrentRunsAndEnginesEndingRightAfterTheirRuns) {
  // Helpers and the lane's watcher may outlive a run's step on the pool; engines are destroyed
  // right after runs whose locked tasks sleep, while other threads run engines of their own.
  body() = [](const NodeInput& in) {
    const json item = in.state.get("item");
    if (item.get<int>() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    return item;
  };
  auto shared = compile(12);
  json expected = json::array();
  for (int i = 0; i < 12; ++i) {
    expected.push_back(i);
    expected.push_back(-i - 1);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        RunConfig own = config();
        own.thread_id = "t" + std::to_string(t) + "-" + std::to_string(round);
        if (shared->run(own).output["results"] != expected) ++wrong;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    auto engine = compile(12);
    if (engine->run(config()).output["results"] != expected) ++wrong;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, SerialLaneRun, ::testing::Values(4, 8),
                         [](const auto& info) { return std::to_string(info.param) + "workers"; });
