#pragma once
// The three process-wide registries that graph definitions refer to by name: node types,
// reducers (how a channel merges a write) and conditions (where a conditional edge goes).
//
// Each is a singleton, safe for concurrent use: registration and lookup may happen on any
// thread. Registered functions are called with no registry lock held, so a function may take
// other locks (the Python adaptors take the GIL) without risk of deadlock. Registering a name
// again replaces the earlier entry for everything compiled or looked up afterwards.
//
// Every registration gets a serial number, unique across the three registries and never
// reused, so that whoever sealed what a name meant can tell later whether it still means that.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/node.hpp"
#include "vantorel/graph/state.hpp"
#include "vantorel/graph/types.hpp"

namespace vantorel::graph {

class NodeFactory {
 public:
  // Builds one node named `name` from its `config`; the engine owns the result.
  using Factory = std::function<std::unique_ptr<GraphNode>(
      const std::string& name, const json& config, const NodeContext& ctx)>;

  static NodeFactory& instance();

  // Registers `factory` for `type`. The first form keeps the config schema already known for
  // the type (the built-in types ship one); a type without a schema accepts any config object.
  void register_type(const std::string& type, Factory factory);
  void register_type(const std::string& type, Factory factory, json config_schema);

  bool has_type(const std::string& type) const;

  // Builds a node. Throws std::invalid_argument naming the known types when `type` is not
  // registered, and whatever the factory throws.
  std::unique_ptr<GraphNode> create(const std::string& type, const std::string& name,
                                    const json& config, const NodeContext& ctx) const;

  // Registered type names, sorted.
  std::vector<std::string> type_names() const;

  // The JSON Schema of a type's `config`, when the type has one.
  std::optional<json> config_schema(const std::string& type) const;

  // The effects a type declares (what its nodes may do beyond writing channels); null when the
  // type declares none, as every Python-registered type.
  json node_effects(const std::string& type) const;

  // The topology JSON Schema (Draft 2020-12), with a config schema for every registered type.
  json export_schema() const;

  // The serial of the type's current registration; 0 when the type is not registered.
  std::uint64_t registration(const std::string& type) const;

 private:
  NodeFactory();
  struct Entry {
    Factory factory;
    std::optional<json> schema;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> types_;                  // guarded by mutex_
  std::map<std::string, std::uint64_t> registrations_;  // guarded by mutex_
};

class ReducerRegistry {
 public:
  // Merges the incoming write into the channel's current value (null for a new channel).
  using Reducer = std::function<json(const json& current, const json& incoming)>;
  using Combiner = std::function<bool(json& earlier, const json& later)>;

  static ReducerRegistry& instance();

  void register_reducer(const std::string& name, Reducer reducer);
  bool has(const std::string& name) const;
  // Throws std::invalid_argument naming the registered reducers when `name` is unknown.
  Reducer get(const std::string& name) const;
  json reduce(const std::string& name, const json& current, const json& incoming) const;
  // When `name` is the built-in "append" (not replaced by a registration) and `current` is an
  // array, appends `incoming` to `current` in place, exactly as reduce() would, and returns
  // true. Otherwise returns false and leaves `current` unchanged.
  bool append_in_place(const std::string& name, json& current, const json& incoming) const;
  // Whether `name` is the built-in "append", not replaced by a registration.
  bool is_builtin_append(const std::string& name) const;
  // Folds two writes in a row through the reducer `name` into one: when reducing by `earlier`
  // and then by `later` equals reducing once by some value, whatever the current value, makes
  // `earlier` that value and returns true. Known for the built-in reducers while no
  // registration replaced them; otherwise returns false and leaves `earlier` unchanged.
  bool combine(const std::string& name, json& earlier, const json& later) const;
  std::vector<std::string> names() const;
  // The serial of the reducer's current registration; 0 when it is not registered.
  std::uint64_t registration(const std::string& name) const;

 private:
  ReducerRegistry();
  mutable std::mutex mutex_;
  std::map<std::string, Reducer> reducers_;             // guarded by mutex_
  std::map<std::string, std::uint64_t> registrations_;  // guarded by mutex_
  std::map<std::string, Combiner> combiners_;  // guarded by mutex_; built-ins not replaced
  std::atomic<bool> builtin_append_{true};   // "append" is still the built-in reducer
};

class ConditionRegistry {
 public:
  // Returns the route key of a conditional edge.
  using Condition = std::function<std::string(const GraphState& state)>;
  // A condition that also reads the edge's `options` (for example which channel to route on).
  using ConfiguredCondition =
      std::function<std::string(const GraphState& state, const json& options)>;

  static ConditionRegistry& instance();

  void register_condition(const std::string& name, Condition condition);
  void register_condition(const std::string& name, ConfiguredCondition condition);
  bool has(const std::string& name) const;
  // The condition registered as `name`. Throws std::invalid_argument naming the registered
  // conditions when it is unknown.
  ConfiguredCondition get(const std::string& name) const;
  // What the condition declares about itself (for example the route keys it returns); absent
  // for conditions that declare nothing, as every Python-registered condition.
  std::optional<json> condition_spec(const std::string& name) const;
  // Runs the condition `name`. Throws std::invalid_argument when it is unknown, and whatever
  // the condition throws.
  std::string evaluate(const std::string& name, const GraphState& state,
                       const json& options = json()) const;
  std::vector<std::string> names() const;
  // The serial of the condition's current registration; 0 when it is not registered.
  std::uint64_t registration(const std::string& name) const;

 private:
  ConditionRegistry();
  mutable std::mutex mutex_;
  std::map<std::string, ConfiguredCondition> conditions_;  // guarded by mutex_
  std::map<std::string, std::uint64_t> registrations_;     // guarded by mutex_
};

}  // namespace vantorel::graph
