/*
 * Keeps checkpoints in memory behind one mutex. checkpoints_ maps each id to its record, threads_
 * lists each thread's ids in the order they were first saved (the last one is the latest), and
 * writes_ holds pending writes keyed by thread and checkpoint id. Channel values are stored per
 * channel as shared blobs, and a value equal to the parent's value for the same channel reuses the
 * parent's blob. blob_refs_ counts references to each blob. Public methods check ids, take the
 * lock and then call *_locked helpers, so a check followed by a save happens under one lock. Loads
 * rebuild channel_values through assemble.
 */
#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"

#include <algorithm>
#include <cmath>

#include "vantorel/checkpoint/checkpoint_id.hpp"

namespace vantorel::graph {

namespace {

// Whether `a` and `b` are the same JSON, as a durable store would write them: nlohmann's `==`
// takes 1 for 1.0 and 0 for -0.0, and a value shared on that ground would read back as the
// parent's. An integer's signedness is not part of its text, so it does not count.
bool same_json(const json& a, const json& b) {
  // Two integers compare by value whether signed or unsigned. An integer against a float fails the
  // type check below, so 1 and 1.0 are not shared.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      // Two NaNs count as the same here even though == says otherwise. A NaN against any number
      // does not.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // 0.0 and -0.0 compare equal with ==, but their sign bits differ, so they are not shared.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Key order is part of what reads back.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_json(x.value(), y.value())) return false;
      }
      return true;
    }
    default:
      // Strings, booleans, null and the remaining types compare with ==.
      return a == b;
  }
}

}  // namespace

// The id check comes before locking, so an id with a NUL throws before anything changes.
void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
  check_stored_ids(checkpoint);
  std::lock_guard lock(mutex_);
  save_locked(checkpoint);
}

void InMemoryCheckpointStore::save_with_writes(const Checkpoint& checkpoint,
                                               const std::vector<PendingWrite>& writes) {
  check_stored_ids(checkpoint);
  std::lock_guard lock(mutex_);
  save_with_writes_locked(checkpoint, writes);
}

// The latest id is read and the record saved under the same lock, so no other call on this store
// can save between the check and the save.
void InMemoryCheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                             const std::vector<PendingWrite>& writes,
                                             const std::string& expected_latest) {
  check_stored_ids(checkpoint);
  std::lock_guard lock(mutex_);
  const std::string found = latest_id_locked(checkpoint.thread_id);
  if (!may_follow(checkpoint, expected_latest, found)) {
    throw conflict(checkpoint, expected_latest, found);
  }
  save_with_writes_locked(checkpoint, writes);
}

std::string InMemoryCheckpointStore::latest_id(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  std::lock_guard lock(mutex_);
  return latest_id_locked(thread_id);
}

// The caller must hold mutex_. Returns empty when the thread is unknown or its id list is empty.
std::string InMemoryCheckpointStore::latest_id_locked(const std::string& thread_id) const {
  auto it = threads_.find(thread_id);
  return it == threads_.end() || it->second.empty() ? std::string() : it->second.back();
}

void InMemoryCheckpointStore::save_with_writes_locked(const Checkpoint& checkpoint,
                                                      const std::vector<PendingWrite>& writes) {
  save_locked(checkpoint);
  if (writes.empty()) return;
  // A writes_ entry is created only when there are writes, and new writes are appended after any
  // already stored for the same pair.
  auto& list = writes_[{checkpoint.thread_id, checkpoint.id}];
  list.insert(list.end(), writes.begin(), writes.end());
}

void InMemoryCheckpointStore::save_locked(const Checkpoint& checkpoint) {
  // The copied record has its values cleared, so they live only in stored.values, or in the record
  // when whole is set.
  Stored stored;
  stored.record = checkpoint;
  stored.record.channel_values = json();
  stored.record.shared_channel_values.clear();

  // Share a value with the parent checkpoint when it is unchanged: compare against the parent's
  // stored value for the same channel (no hashing, no copy of the value when the same).
  const Stored* parent = nullptr;
  if (auto it = checkpoints_.find(checkpoint.parent_id); it != checkpoints_.end()) {
    parent = &it->second;
  }
  // Values the caller has already split into blobs are kept as given, with no comparison against
  // the parent. A null blob becomes a fresh null json.
  if (!checkpoint.shared_channel_values.empty()) {
    for (const auto& [channel, blob] : checkpoint.shared_channel_values) {
      stored.values.emplace_back(channel, blob ? blob : std::make_shared<const json>());
    }
  } else if (checkpoint.channel_values.is_object()) {
    stored.values.reserve(checkpoint.channel_values.size());
    for (const auto& [channel, value] : checkpoint.channel_values.items()) {
      Blob blob;
      // Each channel does a linear scan of the parent's channels. Example: parent {"a":1,"b":[2]}
      // and new {"a":1,"b":[3]}: "a" reuses the parent's blob, whose count becomes 2, and "b" gets
      // a new blob.
      if (parent != nullptr) {
        for (const auto& [parent_channel, parent_blob] : parent->values) {
          if (parent_channel == channel && same_json(*parent_blob, value)) {
            blob = parent_blob;
            break;
          }
        }
      }
      if (!blob) blob = std::make_shared<const json>(value);
      stored.values.emplace_back(channel, std::move(blob));
    }
  } else {
    // Not a channel map (a hand-built record): kept whole, without sharing.
    stored.record.channel_values = checkpoint.channel_values;
    stored.whole = true;
  }
  // The new references are counted before the replaced record releases its own. A blob that both
  // records share therefore goes +1 then -1 and is never erased in between.
  for (const auto& [channel, blob] : stored.values) ++blob_refs_[blob.get()];

  auto existing = checkpoints_.find(checkpoint.id);
  if (existing != checkpoints_.end()) {
    release_blobs(existing->second);
    // Copied out before the move below overwrites the record.
    const std::string old_thread = existing->second.record.thread_id;
    existing->second = std::move(stored);
    // Re-saving an id under the same thread keeps its old place in the list, so it does not become
    // the latest. Under another thread, the id moves to the end of the new thread's list.
    if (old_thread != checkpoint.thread_id) {
      auto& old_ids = threads_[old_thread];
      old_ids.erase(std::remove(old_ids.begin(), old_ids.end(), checkpoint.id), old_ids.end());
      threads_[checkpoint.thread_id].push_back(checkpoint.id);
    }
    return;
  }
  checkpoints_.emplace(checkpoint.id, std::move(stored));
  threads_[checkpoint.thread_id].push_back(checkpoint.id);
}

// Records kept whole come back as stored. Other records get their channel map rebuilt from the
// blobs, in the order they were stored.
Checkpoint InMemoryCheckpointStore::assemble(const Stored& stored) const {
  Checkpoint checkpoint = stored.record;
  if (stored.whole) return checkpoint;
  checkpoint.channel_values = json::object();
  for (const auto& [channel, blob] : stored.values) {
    append_new_member(checkpoint.channel_values, channel, *blob);
  }
  return checkpoint;
}

void InMemoryCheckpointStore::release_blobs(const Stored& stored) {
  for (const auto& [channel, blob] : stored.values) {
    auto it = blob_refs_.find(blob.get());
    // A missing entry is skipped. An entry is erased at zero, so the size of blob_refs_ is the
    // number of distinct blobs still referenced.
    if (it != blob_refs_.end() && --it->second == 0) blob_refs_.erase(it);
  }
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end() || it->second.empty()) return std::nullopt;
  // at() relies on every id listed in threads_ having an entry in checkpoints_.
  return assemble(checkpoints_.at(it->second.back()));
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  check_stored_id(checkpoint_id, "checkpoint id");
  std::lock_guard lock(mutex_);
  auto it = checkpoints_.find(checkpoint_id);
  if (it == checkpoints_.end()) return std::nullopt;
  return assemble(it->second);
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, int limit) {
  check_stored_id(thread_id, "thread id");
  std::lock_guard lock(mutex_);
  std::vector<Checkpoint> result;
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return result;
  const auto& ids = it->second;
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    // Results run newest first, and a negative limit means no limit. Example: ids [c1,c2,c3] with
    // limit 2 give c3 then c2, and a limit of 0 gives an empty list.
    if (limit >= 0 && result.size() >= static_cast<std::size_t>(limit)) break;
    result.push_back(assemble(checkpoints_.at(*id)));
  }
  return result;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
  check_stored_id(thread_id, "thread id");
  std::lock_guard lock(mutex_);
  erase_thread_locked(thread_id);
}

// Blobs shared with checkpoints of other threads stay counted through those checkpoints'
// references. Writes are removed for every checkpoint id under this thread, including ids that
// have no stored checkpoint.
void InMemoryCheckpointStore::erase_thread_locked(const std::string& thread_id) {
  if (auto it = threads_.find(thread_id); it != threads_.end()) {
    for (const std::string& id : it->second) {
      if (auto found = checkpoints_.find(id); found != checkpoints_.end()) {
        release_blobs(found->second);
        checkpoints_.erase(found);
      }
    }
    threads_.erase(it);
  }
  for (auto it = writes_.begin(); it != writes_.end();) {
    // Scans all of writes_ by thread id.
    it = it->first.first == thread_id ? writes_.erase(it) : std::next(it);
  }
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id,
                                         const PendingWrite& write) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  std::lock_guard lock(mutex_);
  writes_[{thread_id, checkpoint_id}].push_back(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& checkpoint_id) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller's list is unaffected by later put_writes or clear_writes calls.
  auto it = writes_.find({thread_id, checkpoint_id});
  if (it == writes_.end()) return {};
  return it->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id,
                                           const std::string& checkpoint_id) {
  check_stored_id(thread_id, "thread id");
  check_stored_id(checkpoint_id, "checkpoint id");
  std::lock_guard lock(mutex_);
  writes_.erase({thread_id, checkpoint_id});
}

// Values shared between checkpoints count once.
std::size_t InMemoryCheckpointStore::blob_count() const {
  std::lock_guard lock(mutex_);
  return blob_refs_.size();
}

}  // namespace vantorel::graph
