/*
 * Exercises the in-memory checkpoint store through its synchronous calls, through the
 * CheckpointStore interface's async calls and from several threads at once, building records with
 * the two helpers below. Each test starts with a fresh store, saves checkpoints or pending writes,
 * and checks what the load, list, blob_count and write calls return afterwards, including after
 * delete_thread. Together the checks pin down several rules: listing is newest first under a
 * limit, resaving an id replaces the record, and equal channel values across checkpoints count
 * once in blob_count. They also check that the bare interface refuses saves and loads but takes
 * writes and returns none.
 */
#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <set>
#include <stdexcept>
#include <thread>

using vantorel::json;
using vantorel::graph::Checkpoint;
using vantorel::graph::CheckpointPhase;
using vantorel::graph::CheckpointStore;
using vantorel::graph::InMemoryCheckpointStore;
using vantorel::graph::PendingWrite;

namespace {

// Each call draws a new id, so two records made with the same arguments are still separate
// entries; the parent id links a record to the one before it in its thread.
Checkpoint make_checkpoint(const std::string& thread, const std::string& parent, json values,
                           std::int64_t step) {
  Checkpoint c;
  c.id = Checkpoint::generate_id();
  c.thread_id = thread;
  c.parent_id = parent;
  c.channel_values = std::move(values);
  c.step = step;
  return c;
}

// The node name makes the record recognisable when read back: make_write("a") gives task id
// "a-task" and one write of "a" to channel "x".
PendingWrite make_write(const std::string& node) {
  PendingWrite w;
  w.task_id = node + "-task";
  w.node_name = node;
  w.writes = json::array({{{"channel", "x"}, {"value", node}}});
  return w;
}

}  // namespace

TEST(Checkpoint, NewRecordDefaults) {
  const Checkpoint c;
  // A record built without arguments starts at schema version 4, in the Completed phase, with null
  // channel values and step 0.
  EXPECT_EQ(c.schema_version, 4u);
  EXPECT_EQ(c.interrupt_phase, CheckpointPhase::Completed);
  EXPECT_TRUE(c.channel_values.is_null());
  EXPECT_EQ(c.step, 0);
}

TEST(Checkpoint, GeneratedIdsAreUniqueAndIncreaseWithinAThread) {
  std::string previous;
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = Checkpoint::generate_id();
    ASSERT_EQ(id.size(), 36u);
    // Index 14 holds the version digit of the 36-character UUID text form.
    EXPECT_EQ(id[14], '7');
    // previous starts empty and so sorts below the first id; after that each id must sort strictly
    // above the one made before it, so id order follows creation order.
    EXPECT_LT(previous, id);
    EXPECT_TRUE(seen.insert(id).second);
    previous = id;
  }
}

TEST(InMemoryCheckpointStore, SavesLoadsAndListsNewestFirst) {
  InMemoryCheckpointStore store;
  // An empty store has no latest checkpoint rather than failing.
  EXPECT_FALSE(store.load_latest("t").has_value());
  const Checkpoint a = make_checkpoint("t", "", {{"x", 1}}, 0);
  const Checkpoint b = make_checkpoint("t", a.id, {{"x", 2}}, 1);
  store.save(a);
  store.save(b);
  // Saved last but under another thread, this record must become neither t's latest nor part of
  // t's list.
  store.save(make_checkpoint("other", "", {{"x", 9}}, 0));

  EXPECT_EQ(store.load_latest("t")->id, b.id);
  EXPECT_EQ(store.load_by_id(a.id)->channel_values, (json{{"x", 1}}));
  // A limit of -1 lists everything, newest first: b, then a; a limit of 1 keeps one record and 0
  // returns none.
  const auto all = store.list("t", -1);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, b.id);
  EXPECT_EQ(all[1].id, a.id);
  EXPECT_EQ(store.list("t", 1).size(), 1u);
  EXPECT_TRUE(store.list("t", 0).empty());

  // Deleting t also removes its records from lookups by id, and leaves "other" as it was.
  store.delete_thread("t");
  EXPECT_FALSE(store.load_latest("t").has_value());
  EXPECT_FALSE(store.load_by_id(a.id).has_value());
  EXPECT_TRUE(store.load_latest("other").has_value());
}

TEST(InMemoryCheckpointStore, ResavingAnIdReplacesIt) {
  InMemoryCheckpointStore store;
  Checkpoint c = make_checkpoint("t", "", {{"x", 1}}, 0);
  store.save(c);
  c.channel_values = {{"x", 2}};
  store.save(c);
  EXPECT_EQ(store.list("t", -1).size(), 1u);
  EXPECT_EQ(store.load_latest("t")->channel_values, (json{{"x", 2}}));
  // Only one stored value remains, because the replaced {"x": 1} is no longer counted.
  EXPECT_EQ(store.blob_count(), 1u);
}

TEST(InMemoryCheckpointStore, UnchangedChannelsShareOneStoredValue) {
  InMemoryCheckpointStore store;
  json big = json::array();
  for (int i = 0; i < 100; ++i) big.push_back({{"role", "user"}, {"content", std::to_string(i)}});
  Checkpoint parent = make_checkpoint("t", "", {{"messages", big}, {"count", 0}}, 0);
  store.save(parent);
  for (int step = 1; step <= 10; ++step) {
    // Every save repeats the same 100-message transcript and only count changes, taking the values
    // 0 through 10 over the eleven saves.
    Checkpoint next = make_checkpoint("t", parent.id, {{"messages", big}, {"count", step}}, step);
    store.save(next);
    parent = next;
  }
  // One transcript plus eleven distinct counts.
  EXPECT_EQ(store.blob_count(), 12u);
  EXPECT_EQ(store.load_latest("t")->channel_values["messages"], big);
  // Channel order survives the round trip.
  EXPECT_EQ(store.load_latest("t")->channel_values.begin().key(), "messages");

  // Deleting the only thread must release every stored value, bringing the count to 0.
  store.delete_thread("t");
  EXPECT_EQ(store.blob_count(), 0u);
}

TEST(InMemoryCheckpointStore, NonObjectChannelValuesReadBackUnchanged) {
  InMemoryCheckpointStore store;
  // An array has no channel names, yet the store must return it exactly as saved.
  const Checkpoint c = make_checkpoint("t", "", json::array({1, 2}), 0);
  store.save(c);
  EXPECT_EQ(store.load_by_id(c.id)->channel_values, json::array({1, 2}));
}

TEST(InMemoryCheckpointStore, PendingWritesAreKeptPerCheckpointInOrder) {
  InMemoryCheckpointStore store;
  const Checkpoint c = make_checkpoint("t", "", json::object(), 0);
  // Writes given with the save come first, in their given order, and put_writes appends after
  // them: a, b, c.
  store.save_with_writes(c, {make_write("a"), make_write("b")});
  store.put_writes("t", c.id, make_write("c"));
  const auto writes = store.get_writes("t", c.id);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].node_name, "a");
  EXPECT_EQ(writes[2].node_name, "c");
  // Writes are looked up by thread as well as checkpoint id, so the same id under another thread
  // finds none.
  EXPECT_TRUE(store.get_writes("other", c.id).empty());

  store.clear_writes("t", c.id);
  EXPECT_TRUE(store.get_writes("t", c.id).empty());
  // A write added after a clear is still removed when the thread is deleted.
  store.put_writes("t", c.id, make_write("d"));
  store.delete_thread("t");
  EXPECT_TRUE(store.get_writes("t", c.id).empty());
}

TEST(InMemoryCheckpointStore, AsyncFormsCompleteThroughTheSynchronousOnes) {
  InMemoryCheckpointStore store;
  // The async calls below are made through the CheckpointStore interface, not the concrete store.
  CheckpointStore& base = store;
  const Checkpoint c = make_checkpoint("t", "", {{"x", 1}}, 0);
  // GCC 12 rejects string literals inside coroutine lambdas: build the arguments outside.
  const std::string thread = "t";
  const std::vector<PendingWrite> writes{make_write("a")};
  // io.run drives the coroutine to its end, and done.get then yields its result or rethrows what
  // it threw.
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        co_await base.save_with_writes_async(c, writes);
        auto latest = co_await base.load_latest_async(thread);
        auto stored = co_await base.get_writes_async(thread, c.id);
        auto listed = co_await base.list_async(thread, 10);
        // One latest checkpoint, one stored write and one listed checkpoint give 1 + 1 + 1 = 3.
        co_return (latest ? 1 : 0) + stored.size() + listed.size();
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 3u);
}

TEST(InMemoryCheckpointStore, ConcurrentSavesFromSeveralThreadsAllLand) {
  InMemoryCheckpointStore store;
  std::vector<std::thread> threads;
  // Four threads each save 200 linked checkpoints under their own thread id, t0 to t3, and add a
  // pending write after each save.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      std::string parent;
      for (int i = 0; i < 200; ++i) {
        Checkpoint c = make_checkpoint("t" + std::to_string(t), parent, {{"i", i}}, i);
        store.save(c);
        store.put_writes(c.thread_id, c.id, make_write("n"));
        parent = c.id;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    const auto all = store.list("t" + std::to_string(t), -1);
    ASSERT_EQ(all.size(), 200u);
    // The list is newest first, so its front is the last save of the thread, step 199.
    EXPECT_EQ(all.front().step, 199);
  }
}

TEST(CheckpointStore, BaseObjectStoresNothing) {
  CheckpointStore store;
  // The bare interface refuses saving and loading with logic_error, but put_writes is accepted
  // silently and get_writes then returns nothing.
  EXPECT_THROW(store.save(Checkpoint{}), std::logic_error);
  EXPECT_THROW(store.load_latest("t"), std::logic_error);
  store.put_writes("t", "c", PendingWrite{});
  EXPECT_TRUE(store.get_writes("t", "c").empty());
}
