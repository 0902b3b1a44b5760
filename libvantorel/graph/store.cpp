/*
 * An in-memory store of JSON items addressed by namespace and key, kept sorted by namespace then
 * key under a reader-writer lock. Writes take the lock exclusively and reads take it shared.
 * Prefix search and namespace listing rely on that order to scan one contiguous range.
 */
#include "vantorel/graph/store.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

namespace vantorel::graph {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool starts_with(const Namespace& ns, const Namespace& prefix) {
  // Namespaces are compared element by element, so {"users"} matches {"users","a"} but not
  // {"usersx"}.
  return prefix.size() <= ns.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

}  // namespace

void InMemoryStore::put(const Namespace& ns, const std::string& key, const json& value) {
  // The clock is read before locking, so the exclusive hold stays short. The first put sets
  // created_at; later puts keep it and change only value and updated_at.
  const std::int64_t now = now_ms();
  std::unique_lock lock(mutex_);
  auto [it, inserted] = items_.try_emplace({ns, key});
  StoreItem& item = it->second;
  if (inserted) {
    item.ns = ns;
    item.key = key;
    item.created_at = now;
  }
  item.value = value;
  item.updated_at = now;
}

std::optional<StoreItem> InMemoryStore::get(const Namespace& ns, const std::string& key) {
  std::shared_lock lock(mutex_);
  auto it = items_.find({ns, key});
  if (it == items_.end()) return std::nullopt;
  // Returns a copy, so the item stays valid after the lock is released.
  return it->second;
}

std::vector<StoreItem> InMemoryStore::search(const Namespace& ns_prefix, std::int32_t limit) {
  std::vector<StoreItem> out;
  // A zero or negative limit returns nothing without taking the lock.
  if (limit <= 0) return out;
  std::shared_lock lock(mutex_);
  // Keys sort by namespace first, so every match lies in one run starting at the prefix.
  for (auto it = items_.lower_bound({ns_prefix, std::string()});
       it != items_.end() && starts_with(it->first.first, ns_prefix); ++it) {
    out.push_back(it->second);
    if (out.size() == static_cast<std::size_t>(limit)) break;
  }
  return out;
}

void InMemoryStore::delete_item(const Namespace& ns, const std::string& key) {
  std::unique_lock lock(mutex_);
  items_.erase({ns, key});
}

std::vector<Namespace> InMemoryStore::list_namespaces(const Namespace& prefix) {
  std::vector<Namespace> out;
  std::shared_lock lock(mutex_);
  for (auto it = items_.lower_bound({prefix, std::string()});
       it != items_.end() && starts_with(it->first.first, prefix); ++it) {
    // Items of one namespace sit together, so comparing with the last entry lists each namespace
    // once; only namespaces that hold items appear.
    if (out.empty() || out.back() != it->first.first) out.push_back(it->first.first);
  }
  return out;
}

std::size_t InMemoryStore::size() const {
  std::shared_lock lock(mutex_);
  return items_.size();
}

}  // namespace vantorel::graph
