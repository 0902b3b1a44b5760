#pragma once
// Long-term memory across runs and conversations: a namespaced key/value store. Where a
// checkpoint remembers one conversation, a Store remembers the user across all of them.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::graph {

using Namespace = std::vector<std::string>;

struct StoreItem {
  Namespace ns;  // outermost part first, e.g. {"users", "u1", "prefs"}
  std::string key;
  json value;
  std::int64_t created_at = 0;  // Unix epoch milliseconds
  std::int64_t updated_at = 0;  // Unix epoch milliseconds
};

// The store interface. Implementations decide their own thread-safety; the engine may call a
// store from any of its threads, so an installed store must accept calls from several threads.
class Store {
 public:
  virtual ~Store() = default;

  // Writes `value` under (ns, key), replacing what was there.
  virtual void put(const Namespace& ns, const std::string& key, const json& value) = 0;
  // The item under (ns, key); empty when nothing is stored there.
  virtual std::optional<StoreItem> get(const Namespace& ns, const std::string& key) = 0;
  // Items whose namespace starts with `ns_prefix`, at most `limit` of them.
  virtual std::vector<StoreItem> search(const Namespace& ns_prefix, std::int32_t limit) = 0;
  // Removes the item under (ns, key); removing an absent item does nothing.
  virtual void delete_item(const Namespace& ns, const std::string& key) = 0;
  // Namespaces that hold at least one item and start with `prefix`.
  virtual std::vector<Namespace> list_namespaces(const Namespace& prefix) = 0;
};

// Everything in a process-lifetime map. Safe for concurrent use from any number of threads.
//
// Prefixes match whole namespace parts ({"users"} matches {"users", "u1"}, not {"users2"}).
// search() returns items ordered by namespace, then key, and nothing for a limit of 0 or less;
// list_namespaces() returns namespaces in sorted order. An overwrite keeps created_at and
// stamps updated_at.
class InMemoryStore : public Store {
 public:
  void put(const Namespace& ns, const std::string& key, const json& value) override;
  std::optional<StoreItem> get(const Namespace& ns, const std::string& key) override;
  std::vector<StoreItem> search(const Namespace& ns_prefix, std::int32_t limit) override;
  void delete_item(const Namespace& ns, const std::string& key) override;
  std::vector<Namespace> list_namespaces(const Namespace& prefix) override;

  // Number of stored items.
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::pair<Namespace, std::string>, StoreItem> items_;  // guarded by mutex_
};

}  // namespace vantorel::graph
