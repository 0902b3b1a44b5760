/*
 * A thread-safe least-recently-used cache of node results keyed by text. Entries sit in a list
 * ordered from most to least recently used, and an index maps each key to its entry's list
 * position. Every public method takes the one mutex. Lookups and inserts move the touched entry to
 * the front, so eviction drops entries from the back. Each entry also carries a group, so
 * erase_group can drop a whole set at once.
 */
#include "vantorel/graph/node_cache.hpp"

namespace vantorel::graph {

// The index starts with no buckets and hashes keys with the KeyHash it is given.
NodeCache::NodeCache(KeyHash hash) : index_(0, Hash{std::move(hash)}) {}

std::optional<NodeResult> NodeCache::lookup(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  // splice relinks the list node without invalidating the iterator the index holds, so the index
  // stays correct.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->result;
}

void NodeCache::insert(std::string key, NodeResult result, std::string group) {
  std::lock_guard lock(mutex_);
  // A key that is already present is updated in place, so the size is unchanged and no eviction is
  // needed.
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->result = std::move(result);
    it->second->group = std::move(group);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  entries_.push_front(Entry{std::move(key), std::move(result), std::move(group)});
  // If indexing throws, the new entry is dropped again, so the list and the index always hold the
  // same keys.
  try {
    index_.emplace(entries_.front().key, entries_.begin());
  } catch (...) {
    entries_.pop_front();
    throw;
  }
  evict_locked();
}

std::uint64_t NodeCache::erase_group(std::string_view group) {
  // An empty group never erases anything, and the lock is not taken for it.
  if (group.empty()) return 0;
  std::lock_guard lock(mutex_);
  std::uint64_t erased = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->group != group) {
      ++it;
      continue;
    }
    index_.erase(std::string_view(it->key));
    it = entries_.erase(it);
    ++erased;
  }
  return erased;
}

void NodeCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  index_.clear();
}

void NodeCache::set_max_entries(std::uint64_t max_entries) {
  std::lock_guard lock(mutex_);
  max_entries_ = max_entries;
  evict_locked();
}

void NodeCache::evict_locked() {
  // A limit of 0 means unbounded. For example, with a limit of 2 and 3 entries, the back entry is
  // dropped and evictions rises by 1.
  if (max_entries_ == 0) return;
  while (entries_.size() > max_entries_) {
    index_.erase(std::string_view(entries_.back().key));
    entries_.pop_back();
    ++evictions_;
  }
}

std::uint64_t NodeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
std::uint64_t NodeCache::hit_count() const {
  std::lock_guard lock(mutex_);
  return hits_;
}
std::uint64_t NodeCache::miss_count() const {
  std::lock_guard lock(mutex_);
  return misses_;
}
std::uint64_t NodeCache::eviction_count() const {
  std::lock_guard lock(mutex_);
  return evictions_;
}
std::uint64_t NodeCache::max_entries() const {
  std::lock_guard lock(mutex_);
  return max_entries_;
}

}  // namespace vantorel::graph
