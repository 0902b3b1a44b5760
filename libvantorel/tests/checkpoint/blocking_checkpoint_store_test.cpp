// Where a blocking store's asynchronous forms run: on the caller's thread inside a blocking call
// (whose io_context that thread runs while it waits anyway), on the store's pool otherwise.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <thread>
#include <vector>

#include "vantorel/checkpoint/blocking_checkpoint_store.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/sqlite/sqlite_checkpoint_store.hpp"

namespace vantorel::graph {
namespace {

// Records which thread runs save, and gives the base class a one-thread pool to hand work to.
class ThreadRecordingStore : public BlockingCheckpointStore {
 public:
  // Joining in the destructor waits for any save handed to the pool before pool_ and saved_on are
  // destroyed.
  ~ThreadRecordingStore() override { pool_.join(); }
  void save(const Checkpoint&) override { saved_on = std::this_thread::get_id(); }
  std::thread::id saved_on;

 private:
  asio::thread_pool& io_pool() override { return pool_; }
  asio::thread_pool pool_{1};
};

TEST(BlockingCheckpointStore, ABlockingCallRunsTheOperationOnItsOwnThread) {
  ThreadRecordingStore store;
  const Checkpoint checkpoint;
  // run_to_completion drives the awaitable on the calling thread, and the store runs save there
  // instead of on pool_, so saved_on matches this thread.
  run_to_completion([&]() -> asio::awaitable<bool> {
    co_await store.save_async(checkpoint);
    co_return true;
  }());
  EXPECT_EQ(store.saved_on, std::this_thread::get_id());
}

TEST(BlockingCheckpointStore, AnIoContextOfOtherUsesHandsTheOperationToThePool) {
  ThreadRecordingStore store;
  const Checkpoint checkpoint;
  asio::io_context io;
  // With a plain io_context the save goes to pool_'s thread. The second check also rules out save
  // never having run at all.
  auto done = asio::co_spawn(io, store.save_async(checkpoint), asio::use_future);
  io.run();
  done.get();
  EXPECT_NE(store.saved_on, std::this_thread::get_id());
  EXPECT_NE(store.saved_on, std::thread::id());
}

TEST(BlockingCheckpointStore, BlockingCallsOnManyThreadsShareOneSqliteStore) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantorel-inline-" + Checkpoint::generate_id());
  std::filesystem::create_directories(dir);
  {
    SqliteCheckpointStore store((dir / "c.db").string());
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&store, t] {
        std::string parent;
        // Named: GCC 12 destroys a temporary inside a co_await expression twice.
        const std::vector<PendingWrite> no_writes;
        for (int step = 0; step < 25; ++step) {
          Checkpoint c;
          c.id = Checkpoint::generate_id();
          c.thread_id = "t" + std::to_string(t);
          c.parent_id = parent;
          c.channel_values = json{{"step", step}, {"text", std::string(200, 'a' + t)}};
          c.channel_versions = json{{"step", step + 1}, {"text", 1}};
          run_to_completion([&]() -> asio::awaitable<bool> {
            // Each of four threads chains 25 saves and passes the previous id as the expected
            // latest. Every save must therefore see the same thread's earlier write through the
            // one shared store.
            co_await store.save_if_latest_async(c, no_writes, parent);
            co_return true;
          }());
          parent = c.id;
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    for (int t = 0; t < 4; ++t) {
      const auto history = store.list("t" + std::to_string(t), -1);
      ASSERT_EQ(history.size(), 25u);
      // list returns newest first, so front is step 24 and back is the first checkpoint.
      EXPECT_EQ(history.front().channel_values["step"], 24);
      EXPECT_EQ(history.back().channel_values["text"], std::string(200, 'a' + t));
    }
    // Each thread's text stays at version 1 and is distinct per thread, giving 4 blobs. The step
    // values 0 to 24 are identical across threads, giving 25 more.
    EXPECT_EQ(store.blob_count(), 4u + 25u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantorel::graph
