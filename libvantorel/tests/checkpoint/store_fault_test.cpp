// Faults during real runs: a process killed with SIGKILL in the middle of a run, and PostgreSQL
// backends terminated while a run saves checkpoints. After each, the stored thread must go on
// with every step applied exactly once.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/postgres/postgres_checkpoint_store.hpp"
#include "vantorel/sqlite/sqlite_checkpoint_store.hpp"

namespace vantorel::graph {
namespace {

constexpr int kSteps = 40;

// Appends its name to "log" after a pause (long enough for a kill to land mid-run), and runs an
// optional action first.
class StepNode : public GraphNode {
 public:
  StepNode(std::string name, std::function<void()> before)
      : name_(std::move(name)), before_(std::move(before)) {}
  asio::awaitable<NodeResult> run(NodeInput) override {
    if (before_) before_();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    NodeResult result;
    result.writes.push_back({"log", json::array({name_}), ChannelWrite::Mode::REDUCE});
    co_return result;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  std::function<void()> before_;
};

// A chain s0 -> s1 -> ... of kSteps nodes of `type`.
json chain(const std::string& type) {
  json definition = {{"name", "chain"},
                     {"channels", {{"log", {{"reducer", "append"}, {"default", json::array()}}}}},
                     {"nodes", json::object()},
                     {"edges", json::array()}};
  std::string previous = "__start__";
  for (int i = 0; i < kSteps; ++i) {
    const std::string name = "s" + std::to_string(i);
    definition["nodes"][name] = {{"type", type}};
    definition["edges"].push_back({{"from", previous}, {"to", name}});
    previous = name;
  }
  definition["edges"].push_back({{"from", previous}, {"to", "__end__"}});
  return definition;
}

void expect_each_step_once(const json& log) {
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kSteps)) << log;
  for (int i = 0; i < kSteps; ++i) EXPECT_EQ(log[i], "s" + std::to_string(i)) << log;
}

TEST(StoreFaults, SqliteRunKilledMidwayResumesWithEveryStepOnce) {
  NodeFactory::instance().register_type(
      "fault_test_step", [](const std::string& name, const json&, const NodeContext&) {
        return std::make_unique<StepNode>(name, nullptr);
      });
  const auto dir =
      std::filesystem::temp_directory_path() / ("vantorel-kill-" + Checkpoint::generate_id());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "run.db").string();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child only runs the graph; the parent kills it part-way.
    auto store = std::make_shared<SqliteCheckpointStore>(path);
    auto engine = GraphEngine::compile(chain("fault_test_step"), NodeContext{}, store);
    RunConfig config;
    config.thread_id = "t";
    config.max_steps = 1000;
    engine->run(config);
    _exit(0);
  }
  {
    // Wait for a few checkpoints, then kill without warning.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!std::filesystem::exists(path)) continue;
      SqliteCheckpointStore probe(path);
      if (probe.list("t", -1).size() >= 8) break;
    }
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run finished before it could be killed";

  auto store = std::make_shared<SqliteCheckpointStore>(path);
  auto latest = store->load_latest("t");
  ASSERT_TRUE(latest.has_value());
  ASSERT_LT(latest->channel_values["log"].size(), static_cast<std::size_t>(kSteps));
  auto engine = GraphEngine::compile(chain("fault_test_step"), NodeContext{}, store);
  RunResult result = engine->resume("t", json(), EventSink{});
  expect_each_step_once(result.output.at("log"));
  std::filesystem::remove_all(dir);
}

TEST(StoreFaults, PostgresRunSurvivesTerminatedBackends) {
  const char* admin = std::getenv("VANTOREL_TEST_POSTGRES_URI");
  if (admin == nullptr) GTEST_SKIP() << "VANTOREL_TEST_POSTGRES_URI is not set";
  const char* bindir = std::getenv("VANTOREL_TEST_POSTGRES_BIN");
  const std::string psql = (bindir ? std::string(bindir) + "/" : std::string()) + "psql -X -q -d '" +
                           admin + "' -c ";
  // A database of its own, so cutting its backends leaves cases running in parallel alone.
  std::string database = "vt_cut_" + Checkpoint::generate_id();
  database.erase(std::remove(database.begin(), database.end(), '-'), database.end());
  ASSERT_EQ(std::system((psql + "'CREATE DATABASE " + database + "' >/dev/null").c_str()), 0);
  const std::string uri = std::string(admin).substr(0, std::string(admin).rfind('/') + 1) + database;

  // Every fifth node cuts every connection to the database, the store's whole pool included.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const std::string cut = psql + "'SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                          "datname = $$" + database + "$$' >/dev/null";
  NodeFactory::instance().register_type(
      "fault_test_cut", [calls, cut](const std::string& name, const json&, const NodeContext&) {
        return std::make_unique<StepNode>(name, [calls, cut] {
          if (++*calls % 5 == 0) {
            EXPECT_EQ(std::system(cut.c_str()), 0);
          }
        });
      });
  {
    auto store = std::make_shared<PostgresCheckpointStore>(uri, 2);
    auto engine = GraphEngine::compile(chain("fault_test_cut"), NodeContext{}, store);
    RunConfig config;
    config.thread_id = "cut";
    config.max_steps = 1000;
    RunResult result = engine->run(config);
    expect_each_step_once(result.output.at("log"));
    EXPECT_GE(store->reconnect_count(), 5u);
    expect_each_step_once(store->load_latest("cut")->channel_values.at("log"));
  }
  std::system((psql + "'DROP DATABASE IF EXISTS " + database + " WITH (FORCE)' >/dev/null").c_str());
}

}  // namespace
}  // namespace vantorel::graph
