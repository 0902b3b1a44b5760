#pragma once
// A process-lifetime checkpoint store. State lives as long as the store object.
//
// Channel values are kept once per distinct value: the engine hands over its own immutable
// values, which successive checkpoints share; a hand-built checkpoint shares a channel's value
// with its parent checkpoint when they are equal. A long run whose large channels seldom change
// costs time and memory in proportion to what changed.
//
// Thread-safety: every operation may be called concurrently; one mutex guards the maps.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantorel/checkpoint/checkpoint_store.hpp"

namespace vantorel::graph {

class InMemoryCheckpointStore : public CheckpointStore {
 public:
  InMemoryCheckpointStore() = default;

  void save(const Checkpoint& checkpoint) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
  void delete_thread(const std::string& thread_id) override;

  void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                  const PendingWrite& write) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                       const std::string& checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override;

  void save_with_writes(const Checkpoint& checkpoint,
                        const std::vector<PendingWrite>& writes) override;
  std::string latest_id(const std::string& thread_id) override;
  void save_if_latest(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                      const std::string& expected_latest) override;

  bool accepts_shared_values() const override { return true; }
  bool keeps_pending_writes() const override { return true; }

  // Number of distinct channel values currently held.
  std::size_t blob_count() const;

 private:
  using Blob = std::shared_ptr<const json>;
  struct Stored {
    Checkpoint record;  // channel_values left null; the values live in `values`
    std::vector<std::pair<std::string, Blob>> values;
    bool whole = false;  // channel_values was not an object and sits in `record` itself
  };

  void save_locked(const Checkpoint& checkpoint);
  void save_with_writes_locked(const Checkpoint& checkpoint,
                               const std::vector<PendingWrite>& writes);
  std::string latest_id_locked(const std::string& thread_id) const;
  Checkpoint assemble(const Stored& stored) const;
  void release_blobs(const Stored& stored);
  void erase_thread_locked(const std::string& thread_id);

  mutable std::mutex mutex_;
  std::map<std::string, Stored> checkpoints_;                     // by checkpoint id
  std::map<std::string, std::vector<std::string>> threads_;       // ids in save order
  std::map<std::pair<std::string, std::string>, std::vector<PendingWrite>> writes_;
  std::map<const json*, std::size_t> blob_refs_;                  // live blobs, by reference count
};

}  // namespace vantorel::graph
