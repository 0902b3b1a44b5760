// State inspection, update and fork behave the same on every built-in store. PostgreSQL cases
// need VANTOREL_TEST_POSTGRES_URI and are skipped without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/postgres/postgres_checkpoint_store.hpp"
#include "vantorel/sqlite/sqlite_checkpoint_store.hpp"

namespace vantorel::graph {
namespace {

// Appends its name to "log"; an "ask" node pauses until it is given an answer.
class LogNode : public GraphNode {
 public:
  // Whether the node pauses for an answer is set per instance, so one class serves both node
  // types.
  explicit LogNode(std::string name, bool asks) : name_(std::move(name)), asks_(asks) {}
  asio::awaitable<NodeResult> run(NodeInput input) override {
    // With `asks` set and no answer yet, the node interrupts with the payload "ok?".
    if (asks_ && !input.ctx.resume_value) throw NodeInterrupt("need approval", json("ok?"));
    std::string entry = name_;
    // An answer is appended to the entry, so "ask" answered with "yes" logs "ask:yes"; the answer
    // must be a JSON string for get<std::string>.
    if (input.ctx.resume_value) entry += ":" + input.ctx.resume_value->get<std::string>();
    NodeResult result;
    // REDUCE hands the one-element list to the channel's reducer, which for "log" appends it.
    result.writes.push_back({"log", json::array({entry}), ChannelWrite::Mode::REDUCE});
    co_return result;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  bool asks_;
};

// Runs before each test, so both node types are registered whichever test comes first.
void register_log_nodes() {
  for (const char* type : {"state_test_log", "state_test_ask"}) {
    const bool asks = std::string(type) == "state_test_ask";
    NodeFactory::instance().register_type(
        type, [asks](const std::string& name, const json&, const NodeContext&) {
          return std::make_unique<LogNode>(name, asks);
        });
  }
}

// a and ask start together; ask pauses the run while a's write waits with the checkpoint.
const char* kGraph = R"({
  "name": "inspect",
  "channels": {"log": {"reducer": "append", "default": []}, "note": {}},
  "nodes": {"a": {"type": "state_test_log"}, "ask": {"type": "state_test_ask"},
            "b": {"type": "state_test_log"}},
  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
            {"from": "b", "to": "__end__"}]
})";
// a and ask both leave __start__ and so run in the same step: a finishes while ask pauses, and
// both lead to __end__.
const char* kInterruptGraph = R"({
  "name": "pause",
  "channels": {"log": {"reducer": "append", "default": []}, "note": {}},
  "nodes": {"a": {"type": "state_test_log"}, "ask": {"type": "state_test_ask"}},
  "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "ask"},
            {"from": "a", "to": "__end__"}, {"from": "ask", "to": "__end__"}]
})";

struct Backend {
  std::string name;
  // Builds a store for one test; only the SQLite backend puts its file in the given directory.
  std::function<std::shared_ptr<CheckpointStore>(const std::filesystem::path& dir)> open;
};
// Lets gtest print a backend by its name.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

class StateInspection : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    register_log_nodes();
    // The PostgreSQL case is skipped before any directory or store is made, so TearDown then finds
    // dir_ empty.
    if (GetParam().name == "Postgres" && std::getenv("VANTOREL_TEST_POSTGRES_URI") == nullptr) {
      GTEST_SKIP() << "VANTOREL_TEST_POSTGRES_URI is not set";
    }
    // The generated id gives each test its own directory, and through thread() its own thread ids.
    dir_ = std::filesystem::temp_directory_path() / ("vantorel-state-" + Checkpoint::generate_id());
    std::filesystem::create_directories(dir_);
    store_ = GetParam().open(dir_);
  }
  void TearDown() override {
    // The engine holds the store, so it is dropped first, and the directory is removed only after
    // both.
    engine_.reset();
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  GraphEngine& compile(const char* definition) {
    // The engine is kept in the fixture so that the returned reference stays valid until the next
    // compile or TearDown.
    engine_ = GraphEngine::compile(parse_json(definition), NodeContext{}, store_);
    return *engine_;
  }
  // Fresh thread ids: the PostgreSQL cases share one database.
  std::string thread(const std::string& name) { return name + "-" + dir_.filename().string(); }

  std::filesystem::path dir_;
  std::shared_ptr<CheckpointStore> store_;
  std::unique_ptr<GraphEngine> engine_;
};

// Reads state.channels.log.value and dereferences the optional, so the state must exist.
json log_of(const std::optional<json>& state) { return state->at("channels").at("log").at("value"); }

TEST_P(StateInspection, ReadsUpdatesThroughReducersAndKeepsHistory) {
  GraphEngine& engine = compile(kGraph);
  const std::string t = thread("t");
  EXPECT_FALSE(engine.get_state(t).has_value());
  EXPECT_TRUE(engine.get_state_history(t, 100).empty());

  RunConfig config;
  config.thread_id = t;
  engine.run(config);
  // A full run of kGraph goes a then b, leaving the log as a, b.
  EXPECT_EQ(log_of(engine.get_state(t)), json::array({"a", "b"}));
  const auto before = engine.get_state_history(t, 100);
  ASSERT_FALSE(before.empty());

  // An update names the node it is recorded as, here "human"; the log value goes through the
  // append reducer and note is simply set.
  engine.update_state(t, json{{"log", json::array({"x"})}, {"note", "hi"}}, "human");
  auto state = engine.get_state(t);
  EXPECT_EQ(log_of(state), json::array({"a", "b", "x"}));  // through the append reducer
  EXPECT_EQ(state->at("channels").at("note").at("value"), "hi");

  // OVERWRITE bypasses the reducer and replaces the whole log.
  engine.update_state_writes(t, {{"log", json::array({"only"}), ChannelWrite::Mode::OVERWRITE}},
                             "");
  EXPECT_EQ(log_of(engine.get_state(t)), json::array({"only"}));

  auto history = engine.get_state_history(t, 100);
  // Each update adds one checkpoint. Newest first, history[0] is the overwrite, in the Updated
  // phase, and history[1] is the "human" update, whose parent is the run's last checkpoint.
  ASSERT_EQ(history.size(), before.size() + 2);
  EXPECT_EQ(history[0].interrupt_phase, CheckpointPhase::Updated);
  EXPECT_EQ(history[1].current_node, "human");
  EXPECT_EQ(history[1].parent_id, before[0].id);
  EXPECT_EQ(history[0].parent_id, history[1].id);
  EXPECT_EQ(engine.get_state_history(t, 1).size(), 1u);

  // A misspelt channel changes nothing.
  EXPECT_THROW(engine.update_state(t, json{{"lgo", 1}}, ""), std::invalid_argument);
  EXPECT_EQ(engine.get_state_history(t, 100).size(), history.size());
}

TEST_P(StateInspection, ForkCopiesACheckpointIntoAnIndependentThread) {
  GraphEngine& engine = compile(kGraph);
  const std::string source = thread("src");
  RunConfig config;
  config.thread_id = source;
  engine.run(config);
  const auto history = engine.get_state_history(source, 100);
  // History is newest first, so its back is the thread's oldest checkpoint.
  const std::string first = history.back().id;

  const std::string branch = thread("branch");
  // fork returns the id of the copy, which is stored under the new thread with the same channel
  // values.
  const std::string forked = engine.fork(source, branch, first);
  auto copy = store_->load_by_id(forked);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->thread_id, branch);
  EXPECT_EQ(copy->channel_values, history.back().channel_values);

  // An update on the branch leaves the source's note null.
  engine.update_state(branch, json{{"note", "branch only"}}, "");
  EXPECT_TRUE(engine.get_state(source)->at("channels").at("note").at("value").is_null());
  EXPECT_EQ(engine.get_state(branch)->at("channels").at("note").at("value"), "branch only");

  // An empty checkpoint id forks from the source's latest checkpoint, which is the front of the
  // history.
  const std::string latest_fork = engine.fork(source, thread("latest"), "");
  EXPECT_EQ(store_->load_by_id(latest_fork)->channel_values, history.front().channel_values);

  EXPECT_THROW(engine.fork(source, branch, ""), std::invalid_argument);          // exists
  EXPECT_THROW(engine.fork(source, source, ""), std::invalid_argument);          // same thread
  EXPECT_THROW(engine.fork(source, thread("x"), "no-such-id"), std::runtime_error);
  EXPECT_THROW(engine.fork(thread("none"), thread("y"), ""), std::runtime_error);
  // first belongs to the source thread, so forking branch at it is refused.
  EXPECT_THROW(engine.fork(branch, thread("z"), first), std::invalid_argument);  // other thread's
}

TEST_P(StateInspection, EditingAnInterruptedThreadKeepsFinishedSiblings) {
  GraphEngine& engine = compile(kInterruptGraph);
  const std::string t = thread("paused");
  RunConfig config;
  config.thread_id = t;
  RunResult paused = engine.run(config);
  ASSERT_TRUE(paused.interrupted);

  // The thread is edited while paused; resuming must then neither apply a's finished write again
  // nor lose the edit.
  engine.update_state(t, json{{"note", "edited"}}, "reviewer");
  RunResult done = engine.resume(t, json("yes"), EventSink{});
  EXPECT_FALSE(done.interrupted);
  json log = done.output.at("log");
  EXPECT_EQ(std::count(log.begin(), log.end(), json("a")), 1) << log;  // never applied twice
  EXPECT_EQ(std::count(log.begin(), log.end(), json("ask:yes")), 1) << log;
  EXPECT_EQ(done.output.at("note"), "edited");
}

TEST(StateInspectionWithoutStore, ReadsAreEmptyAndChangesRefuse) {
  register_log_nodes();
  // An engine compiled without a store: reads come back empty and changes throw runtime_error.
  auto engine = GraphEngine::compile(parse_json(kGraph), NodeContext{});
  EXPECT_FALSE(engine->get_state("t").has_value());
  EXPECT_TRUE(engine->get_state_history("t", 10).empty());
  EXPECT_THROW(engine->update_state("t", json{{"note", 1}}, ""), std::runtime_error);
  EXPECT_THROW(engine->fork("t", "u", ""), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StateInspection,
    ::testing::Values(
        Backend{"InMemory",
                [](const std::filesystem::path&) {
                  return std::make_shared<InMemoryCheckpointStore>();
                }},
        Backend{"Sqlite",
                [](const std::filesystem::path& dir) {
                  // Each test gets its own database file inside its directory.
                  return std::make_shared<SqliteCheckpointStore>((dir / "c.db").string());
                }},
        Backend{"Postgres",
                [](const std::filesystem::path&) {
                  // SetUp skips before open when the variable is unset, so getenv returns a value
                  // by the time this runs.
                  return std::make_shared<PostgresCheckpointStore>(
                      std::getenv("VANTOREL_TEST_POSTGRES_URI"), 2);
                }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantorel::graph
