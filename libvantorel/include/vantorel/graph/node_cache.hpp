#pragma once
// Cached node results, keyed by the whole text of everything a pure node's result depends on.
// A hit needs the whole key to match, not a digest of it: two inputs whose hashes collide each
// keep their own entry, so no input is ever answered with another input's (or owner's) result.
// Least-recently-used entries are evicted beyond max_entries (0: unbounded). An entry may belong
// to a group (one run's entries), which erase_group() drops at once when the run ends.
//
// Thread-safety: every member may be called concurrently; one mutex guards the table.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantorel/graph/node.hpp"

namespace vantorel::graph {

class NodeCache {
 public:
  // Spreads keys over the table's buckets; only its speed depends on how well it spreads them.
  using KeyHash = std::function<std::size_t(std::string_view)>;

  NodeCache() = default;
  explicit NodeCache(KeyHash hash);

  std::optional<NodeResult> lookup(std::string_view key);
  // Replacing an entry moves it into `group`; an empty group is none.
  void insert(std::string key, NodeResult result, std::string group = {});
  // Drops every entry of `group` (not empty); returns how many.
  std::uint64_t erase_group(std::string_view group);
  void clear();
  // Lowering the bound evicts at once.
  void set_max_entries(std::uint64_t max_entries);

  std::uint64_t size() const;
  std::uint64_t hit_count() const;
  std::uint64_t miss_count() const;
  std::uint64_t eviction_count() const;
  std::uint64_t max_entries() const;

 private:
  struct Hash {
    KeyHash custom;
    std::size_t operator()(std::string_view key) const {
      return custom ? custom(key) : std::hash<std::string_view>{}(key);
    }
  };

  void evict_locked();

  struct Entry {
    std::string key;
    NodeResult result;
    std::string group;
  };
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  // Keys are views of the entries' own keys, which list nodes keep in place.
  std::unordered_map<std::string_view, std::list<Entry>::iterator, Hash> index_;
  std::uint64_t max_entries_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace vantorel::graph
