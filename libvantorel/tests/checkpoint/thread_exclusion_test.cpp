// One checkpoint, one continuation: racing saves, resumes and runs of one thread leave exactly one
// winner and a history without forks, on every built-in store and on a store that only has the
// interface's default conditional save (as a store written in Python has). The races are forced:
// each contender waits for the others at the point where the check matters, so a missing check
// shows up every time rather than by luck. PostgreSQL cases need VANTOREL_TEST_POSTGRES_URI.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/postgres/postgres_checkpoint_store.hpp"
#include "vantorel/sqlite/sqlite_checkpoint_store.hpp"

namespace vantorel::graph {
namespace {

constexpr int kContenders = 16;

// Forwards the synchronous operations only, so the conditional save and the latest id come from
// the interface's defaults: what the engine gets from a store written in Python.
class DefaultOnlyStore : public CheckpointStore {
 public:
  explicit DefaultOnlyStore(std::shared_ptr<CheckpointStore> inner) : inner_(std::move(inner)) {}
  void save(const Checkpoint& c) override { inner_->save(c); }
  std::optional<Checkpoint> load_latest(const std::string& t) override {
    return inner_->load_latest(t);
  }
  std::optional<Checkpoint> load_by_id(const std::string& id) override {
    return inner_->load_by_id(id);
  }
  std::vector<Checkpoint> list(const std::string& t, int limit) override {
    return inner_->list(t, limit);
  }
  void delete_thread(const std::string& t) override { inner_->delete_thread(t); }
  void put_writes(const std::string& t, const std::string& c, const PendingWrite& w) override {
    inner_->put_writes(t, c, w);
  }
  std::vector<PendingWrite> get_writes(const std::string& t, const std::string& c) override {
    return inner_->get_writes(t, c);
  }
  void clear_writes(const std::string& t, const std::string& c) override {
    inner_->clear_writes(t, c);
  }

 private:
  std::shared_ptr<CheckpointStore> inner_;
};

struct Backend {
  std::string name;
  // Opens a store on the backend's database in `dir`: for a shared database, each call is a
  // separate connection, as another process would have; otherwise each call is a new store.
  std::function<std::shared_ptr<CheckpointStore>(const std::filesystem::path& dir)> open;
  bool shared_database = true;
  // The check and the save of save_if_latest are one atomic step.
  bool atomic_conditional_save = true;
};
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// Waits for `count` arrivals, giving up after a while so that a broken exclusion fails the test
// instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : remaining_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--remaining_ <= 0) {
      changed_.notify_all();
      return;
    }
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int remaining_;
};

// Holds every contender after it has read the thread's latest checkpoint until all have read
// it, so that all of them go on to save against the same one.
class RacingStore : public DefaultOnlyStore {
 public:
  RacingStore(std::shared_ptr<CheckpointStore> inner, Rendezvous& loaded)
      : DefaultOnlyStore(inner), inner_(std::move(inner)), loaded_(loaded) {}
  std::optional<Checkpoint> load_latest(const std::string& t) override {
    auto latest = inner_->load_latest(t);
    loaded_.arrive_and_wait();
    return latest;
  }
  std::string latest_id(const std::string& t) override { return inner_->latest_id(t); }
  void save_if_latest(const Checkpoint& c, const std::vector<PendingWrite>& w,
                      const std::string& expected) override {
    inner_->save_if_latest(c, w, expected);
  }

 private:
  std::shared_ptr<CheckpointStore> inner_;
  Rendezvous& loaded_;
};

std::atomic<int> g_answers{0};            // runs of the paused node with an answer
std::function<void()> g_while_answering;  // what "ask" does when it has an answer
std::function<void()> g_while_running;    // what "sibling" does

class AskNode : public GraphNode {
 public:
  explicit AskNode(std::string name) : name_(std::move(name)) {}
  asio::awaitable<NodeResult> run(NodeInput input) override {
    NodeResult result;
    if (name_ == "sibling" && g_while_running) g_while_running();
    if (!input.ctx.resume_value) {
      if (name_ == "ask") throw NodeInterrupt("approve?", json("ok?"));
    } else if (name_ == "ask") {
      ++g_answers;
      if (g_while_answering) g_while_answering();
    }
    result.writes.push_back({"log", json::array({name_}), ChannelWrite::Mode::REDUCE});
    co_return result;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
};

// "sibling" finishes while "ask" pauses; answering "ask" leads to "after".
const char* kGraph = R"({
  "name": "guard",
  "channels": {"log": {"reducer": "append", "default": []}},
  "nodes": {"sibling": {"type": "guard_test_node"}, "ask": {"type": "guard_test_node"},
            "after": {"type": "guard_test_node"}},
  "edges": [{"from": "__start__", "to": "sibling"}, {"from": "__start__", "to": "ask"},
            {"from": "ask", "to": "after"}, {"from": "after", "to": "__end__"},
            {"from": "sibling", "to": "__end__"}]
})";

class ThreadExclusion : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    NodeFactory::instance().register_type(
        "guard_test_node", [](const std::string& name, const json&, const NodeContext&) {
          return std::make_unique<AskNode>(name);
        });
    if (GetParam().name.find("Postgres") != std::string::npos &&
        std::getenv("VANTOREL_TEST_POSTGRES_URI") == nullptr) {
      GTEST_SKIP() << "VANTOREL_TEST_POSTGRES_URI is not set";
    }
    dir_ = std::filesystem::temp_directory_path() / ("vantorel-guard-" + Checkpoint::generate_id());
    std::filesystem::create_directories(dir_);
    thread_ = "t-" + dir_.filename().string();
    g_answers = 0;
    g_while_answering = nullptr;
    g_while_running = nullptr;
  }
  void TearDown() override {
    g_while_answering = nullptr;
    g_while_running = nullptr;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<CheckpointStore> open() { return GetParam().open(dir_); }

  // No checkpoint of the thread has two children: the history is one line.
  void expect_one_line(CheckpointStore& store) {
    std::map<std::string, int> children;
    for (const Checkpoint& c : store.list(thread_, -1)) {
      if (!c.parent_id.empty()) {
        EXPECT_EQ(++children[c.parent_id], 1) << "fork at " << c.parent_id;
      }
    }
  }

  std::filesystem::path dir_;
  std::string thread_;
};

Checkpoint record(const std::string& thread, const std::string& parent) {
  Checkpoint c;
  c.id = Checkpoint::generate_id();
  c.thread_id = thread;
  c.parent_id = parent;
  c.channel_values = {{"x", parent}};
  c.channel_versions = {{"x", 1}};
  return c;
}

PendingWrite pending(const std::string& task) {
  PendingWrite w;
  w.task_id = task;
  w.writes = json::array();
  return w;
}

TEST_P(ThreadExclusion, ConditionalSaveFollowsOnlyTheExpectedLatest) {
  auto store = open();
  EXPECT_EQ(store->latest_id(thread_), "");
  const Checkpoint first = record(thread_, "");
  store->save_if_latest(first, {}, "");
  EXPECT_EQ(store->latest_id(thread_), first.id);
  store->save_if_latest(first, {}, "");  // repeating a save that landed is no conflict

  const Checkpoint stale = record(thread_, "");
  EXPECT_THROW(store->save_if_latest(stale, {pending("w")}, ""), CheckpointConflictError);
  EXPECT_FALSE(store->load_by_id(stale.id));
  EXPECT_TRUE(store->get_writes(thread_, stale.id).empty());

  const Checkpoint second = record(thread_, first.id);
  store->save_if_latest(second, {pending("w")}, first.id);
  EXPECT_EQ(store->latest_id(thread_), second.id);
  EXPECT_EQ(store->get_writes(thread_, second.id).size(), 1u);
  try {
    store->save_if_latest(record(thread_, first.id), {}, first.id);
    ADD_FAILURE() << "a save that would fork the thread was accepted";
  } catch (const CheckpointConflictError& error) {
    EXPECT_NE(std::string(error.what()).find(second.id), std::string::npos) << error.what();
  }
}

TEST_P(ThreadExclusion, OfRacingConditionalSavesExactlyOneLands) {
  if (!GetParam().atomic_conditional_save) {
    GTEST_SKIP() << "the interface's default checks and saves in two steps";
  }
  auto setup = open();
  const Checkpoint root = record(thread_, "");
  setup->save(root);

  std::latch start(kContenders);
  std::atomic<int> saved{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kContenders; ++i) {
    threads.emplace_back([&] {
      // A connection of its own, as another process has.
      auto store = GetParam().shared_database ? open() : setup;
      const Checkpoint child = record(thread_, root.id);
      start.arrive_and_wait();
      try {
        store->save_if_latest(child, {}, root.id);
        ++saved;
      } catch (const CheckpointConflictError&) {
        ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(refused.load(), kContenders - 1);
  expect_one_line(*setup);
}

// Runs `call` on kContenders threads at once and counts the outcomes.
struct Tally {
  int succeeded = 0;
  int conflicted = 0;
  std::vector<std::string> other_errors;
};
// The winner, inside a node through `hold`, waits until every loser has been turned away, so
// that the losers really overlap with it.
Tally race(const std::function<void(int)>& call, std::function<void()>& hold) {
  Tally tally;
  std::mutex mutex;
  std::latch start(kContenders);
  Rendezvous done(kContenders);
  hold = [&done] { done.arrive_and_wait(); };
  std::vector<std::thread> threads;
  for (int i = 0; i < kContenders; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      std::string outcome;
      try {
        call(i);
      } catch (const CheckpointConflictError&) {
        outcome = "conflict";
        done.arrive_and_wait();
      } catch (const std::exception& error) {
        outcome = error.what();
        done.arrive_and_wait();
      }
      std::lock_guard lock(mutex);
      if (outcome.empty()) {
        ++tally.succeeded;
      } else if (outcome == "conflict") {
        ++tally.conflicted;
      } else {
        tally.other_errors.push_back(outcome);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  hold = nullptr;
  return tally;
}

TEST_P(ThreadExclusion, ConcurrentResumesOfOneEngineRunThePausedNodeOnce) {
  auto store = open();
  auto engine = GraphEngine::compile(parse_json(kGraph), NodeContext{}, store);
  engine->set_worker_count(2);
  RunConfig config;
  config.thread_id = thread_;
  ASSERT_TRUE(engine->run(config).interrupted);

  std::vector<RunResult> results(kContenders);
  const Tally tally = race(
      [&](int i) { results[static_cast<std::size_t>(i)] = engine->resume(thread_, "yes", {}); },
      g_while_answering);
  EXPECT_EQ(tally.succeeded, 1);
  EXPECT_EQ(tally.conflicted, kContenders - 1);
  EXPECT_TRUE(tally.other_errors.empty()) << tally.other_errors.front();
  EXPECT_EQ(g_answers.load(), 1);
  EXPECT_EQ(store->load_latest(thread_)->channel_values["log"],
            json::array({"sibling", "ask", "after"}));
  expect_one_line(*store);
}

TEST_P(ThreadExclusion, ResumesThroughSeparateStoresRaceOnlyAtTheClaim) {
  if (!GetParam().shared_database) GTEST_SKIP() << "the store cannot be opened twice";
  {
    auto engine = GraphEngine::compile(parse_json(kGraph), NodeContext{}, open());
    RunConfig config;
    config.thread_id = thread_;
    ASSERT_TRUE(engine->run(config).interrupted);
  }
  // Separate store objects share no in-process claim: only the stores' conditional save stands
  // between them, as between processes. All read the paused checkpoint before any claims it.
  Rendezvous loaded(kContenders);
  std::vector<std::unique_ptr<GraphEngine>> engines;
  for (int i = 0; i < kContenders; ++i) {
    engines.push_back(GraphEngine::compile(parse_json(kGraph), NodeContext{},
                                           std::make_shared<RacingStore>(open(), loaded)));
  }
  const Tally tally = race(
      [&](int i) { engines[static_cast<std::size_t>(i)]->resume(thread_, "yes", {}); },
      g_while_answering);
  EXPECT_EQ(tally.succeeded, 1);
  EXPECT_EQ(tally.conflicted, kContenders - 1);
  EXPECT_TRUE(tally.other_errors.empty()) << tally.other_errors.front();
  EXPECT_EQ(g_answers.load(), 1);  // the losers were refused before the node ran
  auto store = open();
  EXPECT_EQ(store->load_latest(thread_)->channel_values["log"],
            json::array({"sibling", "ask", "after"}));
  expect_one_line(*store);
}

TEST_P(ThreadExclusion, ConcurrentRunsOfOneThreadLeaveOneWinner) {
  auto store = open();
  auto engine = GraphEngine::compile(parse_json(kGraph), NodeContext{}, store);
  RunConfig config;
  config.thread_id = thread_;
  ASSERT_TRUE(engine->run(config).interrupted);
  const std::size_t before = store->list(thread_, -1).size();
  const Tally tally = race([&](int) { engine->run(config); }, g_while_running);
  EXPECT_EQ(tally.succeeded, 1);
  EXPECT_EQ(tally.conflicted, kContenders - 1);
  EXPECT_TRUE(tally.other_errors.empty()) << tally.other_errors.front();
  // Only the winner saved: its checkpoint before the step and the one it paused at.
  EXPECT_EQ(store->list(thread_, -1).size(), before + 2);
  expect_one_line(*store);
}

TEST_P(ThreadExclusion, StoreObjectsOnOneDatabaseShareTheClaim) {
  if (!GetParam().shared_database) GTEST_SKIP() << "the store cannot be opened twice";
  auto first = open();
  auto second = open();
  {
    ThreadClaim held(first, thread_, "resume");
    EXPECT_THROW(ThreadClaim(second, thread_, "resume"), CheckpointConflictError);
    ThreadClaim other_thread(second, thread_ + "-other", "run");
  }
  // A claim's destructor gives it up without waiting: the server may take a moment to have it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      ThreadClaim again(second, thread_, "run");
      break;
    } catch (const CheckpointConflictError&) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first store's claim was never released";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

TEST_P(ThreadExclusion, ClaimsRacedThroughSeveralStoreObjectsNeverOverlap) {
  if (!GetParam().shared_database) GTEST_SKIP() << "the store cannot be opened twice";
  std::vector<std::shared_ptr<CheckpointStore>> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(open());
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> held{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        try {
          ThreadClaim claim(stores[static_cast<std::size_t>((i + k) % 4)], thread_, "run");
          ++held;
          if (++holders > 1) ++overlaps;
          std::this_thread::yield();
          --holders;
        } catch (const CheckpointConflictError&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(held.load(), 0);
}

TEST(ThreadClaim, IsExclusivePerStoreAndThreadAndEndsWithItsHolder) {
  auto store = std::make_shared<InMemoryCheckpointStore>();
  auto other = std::make_shared<InMemoryCheckpointStore>();
  {
    ThreadClaim held(store, "t", "run");
    EXPECT_THROW(ThreadClaim(store, "t", "resume"), CheckpointConflictError);
    ThreadClaim other_thread(store, "u", "run");
    ThreadClaim other_store(other, "t", "run");
  }
  ThreadClaim again(store, "t", "run");

  // Many threads claiming the same thread id: at every moment at most one holds it.
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        try {
          ThreadClaim claim(store, "busy", "run");
          if (++holders > 1) ++overlaps;
          --holders;
        } catch (const CheckpointConflictError&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// A helper forked while the parent runs a thread is not that run: the thread is not claimed in
// it (the parent's claims across processes still exclude it where the store has them).
TEST(ThreadClaim, AForkChildStartsWithNoClaimsOfItsParent) {
  auto store = std::make_shared<InMemoryCheckpointStore>();
  ThreadClaim held(store, "t", "run");
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      ThreadClaim claim(store, "t", "run");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THROW(ThreadClaim(store, "t", "resume"), CheckpointConflictError);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ThreadExclusion,
    ::testing::Values(
        Backend{"InMemory",
                [](const std::filesystem::path&) -> std::shared_ptr<CheckpointStore> {
                  return std::make_shared<InMemoryCheckpointStore>();
                },
                false},
        Backend{"InterfaceDefaults",
                [](const std::filesystem::path&) -> std::shared_ptr<CheckpointStore> {
                  return std::make_shared<DefaultOnlyStore>(
                      std::make_shared<InMemoryCheckpointStore>());
                },
                false, false},
        Backend{"Sqlite",
                [](const std::filesystem::path& dir) -> std::shared_ptr<CheckpointStore> {
                  return std::make_shared<SqliteCheckpointStore>((dir / "c.db").string());
                }},
        Backend{"Postgres",
                [](const std::filesystem::path&) -> std::shared_ptr<CheckpointStore> {
                  return std::make_shared<PostgresCheckpointStore>(
                      std::getenv("VANTOREL_TEST_POSTGRES_URI"), 1);
                }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantorel::graph
