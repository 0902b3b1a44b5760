#pragma once
// Cached node results, keyed by a digest of everything a pure node's result depends on.
// Least-recently-used entries are evicted beyond max_entries (0: unbounded).
//
// Thread-safety: every member may be called concurrently; one mutex guards the table.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "vantorel/graph/node.hpp"

namespace vantorel::graph {

class NodeCache {
 public:
  std::optional<NodeResult> lookup(const std::string& key);
  void insert(const std::string& key, NodeResult result);
  void clear();
  // Lowering the bound evicts at once.
  void set_max_entries(std::uint64_t max_entries);

  std::uint64_t size() const;
  std::uint64_t hit_count() const;
  std::uint64_t miss_count() const;
  std::uint64_t eviction_count() const;
  std::uint64_t max_entries() const;

 private:
  void evict_locked();

  using Entry = std::pair<std::string, NodeResult>;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t max_entries_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace vantorel::graph
