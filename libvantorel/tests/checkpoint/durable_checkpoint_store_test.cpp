// The SQLite and PostgreSQL stores run the same cases. PostgreSQL cases need the server that
// scripts/test.sh starts (VANTOREL_TEST_POSTGRES_URI) and are skipped without it. Every case
// uses fresh thread ids and values, so cases sharing one PostgreSQL database do not interfere.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/postgres/postgres_checkpoint_store.hpp"
#include "vantorel/sqlite/sqlite_checkpoint_store.hpp"

using vantorel::json;
using namespace vantorel::graph;

namespace {

// Pairs a backend's name with how to open a store at a location and how to count its stored blobs,
// which the CheckpointStore interface does not expose. The name also labels each test instance.
struct Backend {
  std::string name;
  // Opens a store on the backend's database; called again to reopen the same database.
  std::function<std::shared_ptr<CheckpointStore>(const std::string& where)> open;
  std::function<std::size_t(CheckpointStore&)> blob_count;
};

// gtest prints a parameter through PrintTo when one exists, so a failing case shows the backend
// name instead of raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// A fresh generated id as suffix keeps thread ids, values, paths and database names distinct
// across cases and runs.
std::string unique(const std::string& prefix) { return prefix + Checkpoint::generate_id(); }

Backend sqlite_backend() {
  return {"Sqlite",
          [](const std::string& where) { return std::make_shared<SqliteCheckpointStore>(where); },
          [](CheckpointStore& store) {
            // The cast holds because this backend's open only ever creates SqliteCheckpointStore.
            return static_cast<SqliteCheckpointStore&>(store).blob_count();
          }};
}

Backend postgres_backend() {
  return {"Postgres",
          [](const std::string& where) {
            // The 2 is the constructor's second argument; the password test below shows that 0
            // there is rejected with invalid_argument.
            return std::make_shared<PostgresCheckpointStore>(where, 2);
          },
          [](CheckpointStore& store) {
            return static_cast<PostgresCheckpointStore&>(store).blob_count();
          }};
}

Checkpoint make(const std::string& thread, const std::string& parent, json values,
                json versions) {
  Checkpoint c;
  c.id = Checkpoint::generate_id();
  c.thread_id = thread;
  c.parent_id = parent;
  c.channel_values = std::move(values);
  c.channel_versions = std::move(versions);
  return c;
}

class DurableStore : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().name == "Postgres") {
      const char* uri = std::getenv("VANTOREL_TEST_POSTGRES_URI");
      if (uri == nullptr) GTEST_SKIP() << "VANTOREL_TEST_POSTGRES_URI is not set";
      // A database of its own, so blob counts are not disturbed by cases running in parallel.
      admin_uri_ = uri;
      database_ = "vt_" + unique("");
      // Hyphens are removed so the name can be used unquoted in CREATE DATABASE and DROP DATABASE.
      database_.erase(std::remove(database_.begin(), database_.end(), '-'), database_.end());
      ASSERT_EQ(psql("CREATE DATABASE " + database_), 0);
      // Keeps the admin URI up to and including its last slash and appends the new database name,
      // so the store connects to the fresh database.
      where_ = admin_uri_.substr(0, admin_uri_.rfind('/') + 1) + database_;
    } else {
      dir_ = std::filesystem::temp_directory_path() / unique("vantorel-store-");
      std::filesystem::create_directories(dir_);
      where_ = (dir_ / "checkpoints.db").string();
    }
    // Opened once here. Cases reopen the same database by calling open again with where_.
    store_ = GetParam().open(where_);
  }
  void TearDown() override {
    // The store is released first so its file or connections are closed before the directory is
    // removed or the database is dropped. WITH (FORCE) also ends any connections still open.
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!database_.empty()) psql("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }
  int psql(const std::string& sql) {
    const char* bindir = std::getenv("VANTOREL_TEST_POSTGRES_BIN");
    // Runs psql through the shell, from VANTOREL_TEST_POSTGRES_BIN when that is set; -X skips
    // startup files. The SQL is wrapped in single quotes, so it must contain none itself.
    std::string command = (bindir ? std::string(bindir) + "/" : std::string()) + "psql -X -q -d '" +
                          admin_uri_ + "' -c '" + sql + "' >/dev/null";
    return std::system(command.c_str());
  }
  std::size_t blobs() { return GetParam().blob_count(*store_); }

  std::filesystem::path dir_;
  std::string admin_uri_;
  std::string database_;
  std::string where_;
  std::shared_ptr<CheckpointStore> store_;
};

// Sets every field to a value other than its default, then reopens the store so the load has to
// come from storage.
TEST_P(DurableStore, EveryFieldSurvivesReopening) {
  Checkpoint c = make(unique("t-"), "parent-1", json{{"b", {1, 2}}, {"a", {{"k", "v"}}}},
                      json{{"b", 3u}, {"a", 1u}});
  c.current_node = "agent";
  c.next_nodes = {"tools", "agent"};
  c.interrupt_phase = CheckpointPhase::NodeInterrupt;
  c.barrier_state = {{"join", {"x", "y"}}};
  c.metadata = json{{"source", "loop"}, {"n", -1}};
  c.step = 7;
  c.timestamp = 1234567890123;
  c.schema_version = 4;
  store_->save(c);

  store_ = GetParam().open(where_);
  auto loaded = store_->load_by_id(c.id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->thread_id, c.thread_id);
  EXPECT_EQ(loaded->parent_id, c.parent_id);
  // Compared as dumped text, so key order (b before a) must survive, not just equality.
  EXPECT_EQ(vantorel::dump_json(loaded->channel_values), vantorel::dump_json(c.channel_values));
  EXPECT_EQ(loaded->channel_versions, c.channel_versions);
  EXPECT_EQ(loaded->current_node, "agent");
  EXPECT_EQ(loaded->next_nodes, c.next_nodes);
  EXPECT_EQ(loaded->interrupt_phase, CheckpointPhase::NodeInterrupt);
  EXPECT_EQ(loaded->barrier_state, c.barrier_state);
  EXPECT_EQ(loaded->metadata, c.metadata);
  EXPECT_EQ(loaded->step, 7);
  EXPECT_EQ(loaded->timestamp, 1234567890123);
  EXPECT_FALSE(store_->load_by_id("missing").has_value());
  EXPECT_FALSE(store_->load_latest(unique("none-")).has_value());
}

TEST_P(DurableStore, ListIsNewestFirstAndHonoursTheLimit) {
  const std::string thread = unique("t-");
  std::vector<std::string> ids;
  std::string parent;
  for (int step = 0; step < 4; ++step) {
    Checkpoint c = make(thread, parent, json{{"x", step}}, json{{"x", step}});
    c.step = step;
    store_->save(c);
    ids.push_back(parent = c.id);
  }
  // A limit of -1 means no limit, and the limit-0 check below shows 0 returns nothing.
  auto all = store_->list(thread, -1);
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Newest first, so all[0] is ids[3] with x = 3, and all[3] is ids[0].
    EXPECT_EQ(all[i].id, ids[3 - i]);
    EXPECT_EQ(all[i].channel_values["x"], static_cast<int>(3 - i));
  }
  EXPECT_EQ(store_->list(thread, 2).size(), 2u);
  EXPECT_TRUE(store_->list(thread, 0).empty());
  EXPECT_EQ(store_->load_latest(thread)->id, ids.back());
}

TEST_P(DurableStore, UnchangedChannelsShareTheirStoredValue) {
  const std::string thread = unique("t-");
  const std::string salt = unique("");
  json values = json::object();
  json versions = json::object();
  for (int i = 0; i < 10; ++i) {
    values["c" + std::to_string(i)] = salt + std::to_string(i);
    versions["c" + std::to_string(i)] = 1;
  }
  const std::size_t before = blobs();
  std::string parent;
  for (int step = 0; step < 5; ++step) {
    if (step > 0) {
      values["c0"] = salt + "step" + std::to_string(step);
      versions["c0"] = step + 1;
    }
    Checkpoint c = make(thread, parent, values, versions);
    store_->save(c);
    parent = c.id;
  }
  // Ten channels at version 1 are stored once. Steps 1 to 4 each change only c0, adding one blob
  // each: 10 + 4 = 14.
  EXPECT_EQ(blobs() - before, 14u);  // ten first values, then one per changed step
  EXPECT_EQ(store_->load_latest(thread)->channel_values, values);

  // An equal value in another thread is stored once too; deleting one thread keeps it.
  const std::string other = unique("t-");
  // This c1 value equals one already stored, so the count stays at 14.
  store_->save(make(other, "", json{{"c1", salt + "1"}}, json::object()));
  EXPECT_EQ(blobs() - before, 14u);
  store_->delete_thread(thread);
  // Deleting the first thread drops the blobs only it used. c1's first value remains because the
  // other thread still refers to it, leaving 1 above before.
  EXPECT_EQ(blobs() - before, 1u);
  EXPECT_TRUE(store_->list(thread, -1).empty());
  EXPECT_EQ(store_->load_latest(other)->channel_values["c1"], salt + "1");
}

TEST_P(DurableStore, ValuesThatAreNotAChannelMapAreKeptWhole) {
  // null, an array, a number and an empty object: none is a channel map, so each is stored and
  // returned as it was given.
  for (json values : {json(), json::array({1, "two"}), json(3.5), json::object()}) {
    Checkpoint c = make(unique("t-"), "", values, json());
    store_->save(c);
    EXPECT_EQ(store_->load_by_id(c.id)->channel_values, values) << values;
  }
}

TEST_P(DurableStore, SharedEngineValuesReadBackAsAChannelMap) {
  ASSERT_TRUE(store_->accepts_shared_values());
  Checkpoint c = make(unique("t-"), "", json(), json{{"a", 1u}, {"b", 2u}});
  c.shared_channel_values = {{"b", std::make_shared<const json>(json::array({1, 2}))},
                             {"a", std::make_shared<const json>(json{{"k", "v"}})}};
  store_->save(c);
  auto loaded = store_->load_by_id(c.id);
  // shared_channel_values are folded into channel_values on load, keeping the given order of b
  // before a, and the shared map comes back empty.
  EXPECT_EQ(vantorel::dump_json(loaded->channel_values), R"({"b":[1,2],"a":{"k":"v"}})");
  EXPECT_TRUE(loaded->shared_channel_values.empty());
}

TEST_P(DurableStore, SavingAnExistingIdReplacesIt) {
  const std::string thread = unique("t-");
  Checkpoint c = make(thread, "", json{{"x", unique("old-")}}, json::object());
  store_->save(c);
  // The second save under the same id replaces the first, so one checkpoint remains. The old x
  // blob is collected, so the count matches the count after the first save.
  const std::size_t after_first = blobs();
  c.channel_values["x"] = unique("new-");
  store_->save(c);
  auto all = store_->list(thread, -1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].channel_values, c.channel_values);
  EXPECT_EQ(blobs(), after_first);  // the replaced value was collected
}

TEST_P(DurableStore, PendingWritesKeepTheirOrderAndClearPerCheckpoint) {
  const std::string thread = unique("t-");
  Checkpoint c = make(thread, "", json{{"x", 1}}, json{{"x", 1}});
  std::vector<PendingWrite> writes(2);
  writes[0].task_id = "a";
  writes[0].node_name = "left";
  writes[0].writes = json::array({{{"channel", "x"}, {"value", 2}, {"mode", 0}}});
  writes[0].step = 3;
  writes[1].task_id = "b";
  writes[1].command = json{{"goto", "end"}};
  writes[1].sends = json::array({{{"target_node", "n"}, {"input", {1}}}});
  store_->save_with_writes(c, writes);
  PendingWrite third;
  third.task_id = "c";
  store_->put_writes(thread, c.id, third);
  // This write belongs to a different checkpoint id, so clear_writes for c must leave it in place.
  store_->put_writes(thread, "other", third);

  // Reopened so the order and the fields are read back from storage.
  store_ = GetParam().open(where_);
  auto got = store_->get_writes(thread, c.id);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].task_id, "a");
  EXPECT_EQ(got[0].node_name, "left");
  EXPECT_EQ(got[0].writes, writes[0].writes);
  EXPECT_EQ(got[0].step, 3);
  EXPECT_EQ(got[1].command, writes[1].command);
  EXPECT_EQ(got[1].sends, writes[1].sends);
  EXPECT_EQ(got[2].task_id, "c");
  store_->clear_writes(thread, c.id);
  EXPECT_TRUE(store_->get_writes(thread, c.id).empty());
  EXPECT_EQ(store_->get_writes(thread, "other").size(), 1u);
}

TEST_P(DurableStore, AsynchronousFormsCompleteOffTheAwaitingThread) {
  asio::io_context io;
  const std::string thread = unique("t-");
  Checkpoint c = make(thread, "", json{{"x", 1}}, json::object());
  // A named write: GCC 12 destroys a temporary inside a co_await expression twice.
  const PendingWrite write;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<Checkpoint>> {
        co_await store_->save_async(c);
        co_await store_->put_writes_async(thread, c.id, write);
        co_return co_await store_->load_latest_async(thread);
      },
      asio::use_future);
  // io.run() returns only after the coroutine has finished, so done.get() does not block.
  io.run();
  EXPECT_EQ(done.get()->id, c.id);
  EXPECT_EQ(store_->get_writes(thread, c.id).size(), 1u);
}

TEST_P(DurableStore, TwoStoresOnOneDatabaseSaveConcurrently) {
  // A second store on the same database. Three threads write 20 checkpoints each, two of them
  // sharing store_, and all 60 must land.
  auto second = GetParam().open(where_);
  const std::string thread = unique("t-");
  auto writer = [&](std::shared_ptr<CheckpointStore> store, int first) {
    for (int i = first; i < first + 20; ++i) {
      store->save(make(thread, "", json{{"x", i}}, json::object()));
    }
  };
  std::thread a(writer, store_, 0), b(writer, second, 100), c(writer, store_, 200);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(store_->list(thread, -1).size(), 60u);
}

// Every TEST_P runs once per backend, and the lambda names each instance Sqlite or Postgres.
INSTANTIATE_TEST_SUITE_P(Backends, DurableStore,
                         ::testing::Values(sqlite_backend(), postgres_backend()),
                         [](const auto& info) { return info.param.name; });

class SqliteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / unique("vantorel-sqlite-");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SqliteFile, AFileThatIsNotSqliteIsRefusedAsCorrupt) {
  const auto path = dir_ / "notes.txt";
  std::ofstream(path) << "these are my notes, not a database\n" << std::string(4096, 'x');
  try {
    SqliteCheckpointStore store(path.string());
    FAIL() << "opened a text file";
  } catch (const CheckpointCorruptError& error) {
    // Failing is not enough: the error must say that the file is not a SQLite database.
    EXPECT_NE(std::string(error.what()).find("not a SQLite database"), std::string::npos)
        << error.what();
  }
}

TEST_F(SqliteFile, ASchemaOfAnotherVersionIsRefusedAndLeftAlone) {
  const auto path = (dir_ / "c.db").string();
  { SqliteCheckpointStore store(path); }
  {
    // Pretend a newer release wrote the file.
    SqliteCheckpointStore store(path);
    Checkpoint c = make("t", "", json{{"x", 1}}, json::object());
    store.save(c);
  }
  // Edits the meta row directly with the sqlite3 tool; if the tool is missing, the case is skipped
  // instead of failed.
  std::string sql = "sqlite3 '" + path +
                    "' \"UPDATE vantorel_checkpoint_meta SET value = '99' WHERE key = "
                    "'schema_version'\"";
  if (std::system(sql.c_str()) != 0) GTEST_SKIP() << "sqlite3 command-line tool not available";
  // The inner catch checks that the message names the version it found, 99, then rethrows so
  // EXPECT_THROW still sees the error type.
  EXPECT_THROW(
      {
        try {
          SqliteCheckpointStore store(path);
        } catch (const CheckpointCorruptError& error) {
          EXPECT_NE(std::string(error.what()).find("schema version 99"), std::string::npos);
          throw;
        }
      },
      CheckpointCorruptError);
}

TEST(PostgresStore, ThePasswordNeverAppearsInAConnectionError) {
  const std::string secret = "s3cr3t-Pa55";
  // A URI form, a keyword form, and a URI with an unknown parameter. Port 1 is closed, so each
  // attempt throws, and no message may contain the password.
  for (const std::string& conn : {"postgresql://alice:" + secret + "@127.0.0.1:1/db",
                                 "host=127.0.0.1 port=1 user=alice password=" + secret,
                                 "postgresql://alice:" + secret + "@127.0.0.1:1/db?bad=x"}) {
    try {
      PostgresCheckpointStore store(conn, 1);
      FAIL() << "connected to a closed port";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos) << error.what();
    }
  }
  // A 0 for the second constructor argument is rejected with invalid_argument.
  EXPECT_THROW(PostgresCheckpointStore("postgresql://127.0.0.1:1/db", 0), std::invalid_argument);
}

}  // namespace

namespace {

// Each store remembers the latest checkpoint of the threads it saved to; a save through another
// store on the same file, or a deleted and recreated thread, must still be seen.
TEST_F(SqliteFile, ConditionalSavesSeeWhatAnotherConnectionWrote) {
  const std::string path = (dir_ / "c.db").string();
  SqliteCheckpointStore a(path);
  SqliteCheckpointStore b(path);
  const std::vector<PendingWrite> none;
  Checkpoint first = make("t", "", json{{"x", 1}}, json{{"x", 1}});
  a.save_if_latest(first, none, "");
  Checkpoint second = make("t", first.id, json{{"x", 2}}, json{{"x", 2}});
  b.save_if_latest(second, none, first.id);
  Checkpoint stale = make("t", first.id, json{{"x", 3}}, json{{"x", 3}});
  // stale expects first to be the latest, but b has already moved t on to second. a must see b's
  // write and refuse.
  EXPECT_THROW(a.save_if_latest(stale, none, first.id), CheckpointConflictError);
  Checkpoint third = make("t", second.id, json{{"x", 3}}, json{{"x", 3}});
  a.save_if_latest(third, none, second.id);
  EXPECT_EQ(b.latest_id("t"), third.id);

  b.delete_thread("t");
  b.save_if_latest(make("other", "", json{{"y", 1}}, json::object()), none, "");
  Checkpoint fresh = make("t", "", json{{"x", 9}}, json{{"x", 1}});
  // After b deleted t, t has no latest checkpoint, so expecting third conflicts while expecting ""
  // succeeds.
  EXPECT_THROW(a.save_if_latest(fresh, none, third.id), CheckpointConflictError);
  a.save_if_latest(fresh, none, "");
  EXPECT_EQ(b.list("t", -1).size(), 1u);
  EXPECT_EQ(b.list("other", -1).size(), 1u);
  EXPECT_EQ(b.load_latest("t")->channel_values["x"], 9);
}

TEST_F(SqliteFile, TwoConnectionsRacingConditionalSavesLandOneLine) {
  const std::string path = (dir_ / "c.db").string();
  SqliteCheckpointStore a(path);
  SqliteCheckpointStore b(path);
  std::atomic<int> landed{0};
  auto writer = [&](SqliteCheckpointStore& store) {
    const std::vector<PendingWrite> none;
    // Each writer stops after 100 saves have landed in total or after 200 attempts. A conflict
    // means the other connection moved t first, and the attempt is simply dropped.
    for (int i = 0; i < 200 && landed.load() < 100; ++i) {
      const std::string latest = store.latest_id("t");
      Checkpoint c = make("t", latest, json{{"n", i}}, json{{"n", i + 1}});
      try {
        store.save_if_latest(c, none, latest);
        ++landed;
      } catch (const CheckpointConflictError&) {
      }
    }
  };
  std::thread ta(writer, std::ref(a)), tb(writer, std::ref(b));
  ta.join();
  tb.join();
  const auto history = a.list("t", -1);
  // Every landed save appears in the history, and each one's parent is the next older entry, so no
  // two saves share a parent and the chain never forks.
  ASSERT_EQ(history.size(), static_cast<std::size_t>(landed.load()));
  for (std::size_t i = 0; i + 1 < history.size(); ++i) {
    EXPECT_EQ(history[i].parent_id, history[i + 1].id);
  }
}

}  // namespace

// A run's checkpoint shares an unchanged large value with its parent by its version, without
// encoding it again, but never a stored copy that has rotted since: it stores its own afresh,
// which also mends the parent.
TEST_F(SqliteFile, ARunSharesNoRottedValueWithItsParent) {
  const auto path = (dir_ / "c.db").string();
  SqliteCheckpointStore store(path);
  const auto big = std::make_shared<const json>(std::string(1000, 'v'));
  auto step = [&](const std::string& parent) {
    Checkpoint c = make("t", parent, json(), json{{"big", 1u}});
    c.shared_channel_values = {{"big", big}};
    store.save(c);
    return c.id;
  };
  const std::string first = step("");
  const std::string second = step(first);
  // Both checkpoints hold the same value at version 1, so it is stored once.
  EXPECT_EQ(store.blob_count(), 1u);
  // Alters the stored blob in place, so its bytes no longer match what was saved.
  const std::string sql = "sqlite3 '" + path +
                          "' \"UPDATE vantorel_checkpoint_blobs SET data = "
                          "replace(data, 'vvvv', 'vvvw')\"";
  if (std::system(sql.c_str()) != 0) GTEST_SKIP() << "sqlite3 command-line tool not available";
  // Loading second reads the altered blob and is refused as corrupt.
  EXPECT_THROW(store.load_by_id(second), CheckpointCorruptError);
  // third has second as its parent with the same version, yet stores big afresh. Afterwards first
  // loads intact and the count is still 1, so the altered copy was replaced rather than reused.
  const std::string third = step(second);
  EXPECT_EQ(store.load_by_id(third)->channel_values["big"], *big);
  EXPECT_EQ(store.load_by_id(first)->channel_values["big"], *big);
  EXPECT_EQ(store.blob_count(), 1u);
}
