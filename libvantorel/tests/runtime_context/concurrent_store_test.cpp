// Several threads (and, for SQLite, several store objects on one file) racing on one feed and
// one dispatch: every append either extends the chain or is told why not, no record is lost or
// written twice, and exactly one outcome settles a dispatch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/runtime_context/context_store.hpp"
#include "vantorel/runtime_context/dispatch_receipt_store.hpp"
#include "vantorel/runtime_context/errors.hpp"
#include "vantorel/sqlite/sqlite_context_store.hpp"
#include "vantorel/sqlite/sqlite_dispatch_receipt_store.hpp"

namespace vantorel {
namespace {

// sqlite picks the backend; threads is the number of racing writers, 1, 2 or 4.
struct Param {
  bool sqlite;
  int threads;
};

class ConcurrentStores : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    // Test processes run side by side and may place their fixtures at the same address.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantorel_rc_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    shared_memory_ = std::make_shared<InMemoryContextStore>();
    shared_dispatch_ = std::make_shared<InMemoryProviderDispatchReceiptStore>();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One store object per thread on one file for SQLite; one shared object in memory.
  std::shared_ptr<ContextStore> context_store() {
    // Because each call opens a new object, the final check after the writers finish reads through
    // an object none of them used.
    if (GetParam().sqlite) return std::make_shared<SQLiteContextStore>((dir_ / "context.db").string());
    return shared_memory_;
  }
  std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store() {
    if (GetParam().sqlite) return std::make_shared<SQLiteProviderDispatchReceiptStore>((dir_ / "dispatch.db").string());
    return shared_dispatch_;
  }

  std::filesystem::path dir_;
  std::shared_ptr<InMemoryContextStore> shared_memory_;
  std::shared_ptr<InMemoryProviderDispatchReceiptStore> shared_dispatch_;
};

// Chains onto head: sequence one past it and its record id as predecessor, so for head sequence 4
// the record is sequence 5 with message id "w<writer>-5".
RuntimeHistoryRecord record_after(const ContextStoreHead& head, int writer) {
  RuntimeHistoryRecordData data;
  data.feed_id = "feed";
  data.sequence = head.sequence + 1;
  // The writer number in the id makes records from different threads differ even at the same
  // sequence.
  data.message_id = "w" + std::to_string(writer) + "-" + std::to_string(data.sequence);
  data.message.role = "user";
  data.message.content = data.message_id;
  data.predecessor_id = head.record_id;
  return RuntimeHistoryRecord::create(std::move(data));
}

TEST_P(ConcurrentStores, RacingAppendsKeepOneChain) {
  constexpr int kAppendsPerThread = 25;
  const ContextStoreFeed feed{"owner", "feed"};
  context_store();  // creates the file before the writers race to open it
  std::atomic<int> appended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < GetParam().threads; ++t) {
    threads.emplace_back([&, t] {
      auto store = context_store();
      // done advances only on Appended, so a thread keeps retrying until 25 of its records are in
      // the chain.
      for (int done = 0; done < kAppendsPerThread;) {
        const ContextStoreHead head = store->history_head(feed);
        try {
          // The head read just before is passed as the expected predecessor, so an append made
          // against a stale head is refused, by result or by exception, and retried.
          if (store->append_history(feed, record_after(head, t), head.record_id.value_or("")) ==
              ContextStoreAppendResult::Appended) {
            ++done;
            ++appended;
          }
        } catch (const ContextRecordError&) {
          // Another writer moved the head between our read and our append: read it again.
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto store = context_store();
  const ContextStoreHead head = store->history_head(feed);
  // The head's sequence must equal the count of successful appends and threads × 25, e.g. 100 for
  // 4 threads, so no append was lost or counted twice.
  ASSERT_EQ(head.sequence, static_cast<std::uint64_t>(appended.load()));
  ASSERT_EQ(head.sequence, static_cast<std::uint64_t>(kAppendsPerThread * GetParam().threads));
  // Reading the whole chain back checks that every sequence has a record and that the last one is
  // the head.
  const auto records = parse_hydrated_history(store->hydrate_history(store->snapshot_history(feed, 1, head.sequence)));
  ASSERT_EQ(records.size(), head.sequence);
  EXPECT_EQ(records.back().id(), *head.record_id);
}

TEST_P(ConcurrentStores, RacingSettlesStoreExactlyOne) {
  ProviderDispatchReceiptData data;
  data.dispatch_id = "d";
  data.provider_binding_identity = "b";
  // The outcomes below point at this receipt's id, so it is persisted before any thread settles.
  const auto receipt = ProviderDispatchReceipt::create(data);
  dispatch_store()->persist(receipt);
  std::atomic<int> stored{0};
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < GetParam().threads; ++t) {
    threads.emplace_back([&, t] {
      auto store = dispatch_store();
      // A reference dynamic_cast throws std::bad_cast if the store does not also implement
      // ProviderDispatchOutcomeStore.
      auto& outcomes = dynamic_cast<ProviderDispatchOutcomeStore&>(*store);
      ProviderDispatchOutcomeReceiptData outcome;
      outcome.dispatch_id = "d";
      outcome.dispatch_receipt_id = receipt.id();
      outcome.state = ProviderDispatchState::Failed;
      // Each writer's error text differs, so the outcomes are distinct records and only one may be
      // stored.
      outcome.error = "writer " + std::to_string(t);
      const auto result = outcomes.settle("d", ProviderDispatchOutcomeReceipt::create(outcome));
      if (result == ProviderDispatchOutcomePutResult::Stored) ++stored;
      if (result == ProviderDispatchOutcomePutResult::Conflict) ++conflicts;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), 1);
  // Every other writer is told Conflict, so stored plus conflicts accounts for all threads.
  EXPECT_EQ(conflicts.load(), GetParam().threads - 1);
  EXPECT_EQ(dispatch_store()->state("d"), ProviderDispatchState::Failed);
}

INSTANTIATE_TEST_SUITE_P(Stores, ConcurrentStores,
                         ::testing::Values(Param{false, 1}, Param{false, 2}, Param{false, 4}, Param{true, 1},
                                           Param{true, 2}, Param{true, 4}),
                         [](const auto& info) {
                           // Names the instances, e.g. "SQLite_4threads".
                           return std::string(info.param.sqlite ? "SQLite" : "InMemory") + "_" +
                                  std::to_string(info.param.threads) + "threads";
                         });

}  // namespace
}  // namespace vantorel
