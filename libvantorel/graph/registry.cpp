/*
 * Keeps the process-wide registries of node types, reducers with their combiners, and routing
 * conditions. Each registry is a name-keyed map seeded with built-ins on first use and guarded by
 * its own mutex. Every registration takes a serial from one counter shared by all three, so
 * registration() lets a caller tell whether a name was replaced since it last looked; 0 means
 * never registered. Lookups copy the stored function under the lock and call it after releasing
 * it, so factories, reducers, combiners and conditions run unlocked. Unknown names raise
 * std::invalid_argument listing what is registered.
 */
#include "vantorel/graph/registry.hpp"

#include <atomic>
#include <stdexcept>

#include "builtin.hpp"

namespace vantorel::graph {

namespace {

// Builds text like 'a', 'b' in map order, or "none" for an empty map, for use in error messages.
template <typename Map>
std::string joined_names(const Map& map) {
  std::string out;
  for (const auto& entry : map) {
    if (!out.empty()) out += ", ";
    out += "'" + entry.first + "'";
  }
  return out.empty() ? "none" : out;
}

std::uint64_t next_registration() {
  // Pre-incremented from 0, so the first serial is 1 and 0 stays free to mean "never registered";
  // the atomic keeps serials distinct across threads.
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// Serials for the built-in entries a registry starts with.
template <typename Map>
void number_all(const Map& map, std::map<std::string, std::uint64_t>& registrations) {
  for (const auto& entry : map) registrations[entry.first] = next_registration();
}

std::uint64_t registration_of(const std::map<std::string, std::uint64_t>& registrations,
                              const std::string& name) {
  auto it = registrations.find(name);
  return it == registrations.end() ? 0 : it->second;
}

}  // namespace

// ---- NodeFactory ----------------------------------------------------------------------------

NodeFactory::NodeFactory() {
  // Built-ins are numbered after all of them are inserted, in map order, so anything registered
  // later in this registry gets a higher serial.
  detail::register_builtin_node_types(types_);
  number_all(types_, registrations_);
}

NodeFactory& NodeFactory::instance() {
  static NodeFactory registry;
  return registry;
}

void NodeFactory::register_type(const std::string& type, Factory factory) {
  std::lock_guard lock(mutex_);
  // Only the factory is overwritten, so a schema given earlier survives; the overload below
  // replaces both.
  types_[type].factory = std::move(factory);
  registrations_[type] = next_registration();
}

void NodeFactory::register_type(const std::string& type, Factory factory, json config_schema) {
  std::lock_guard lock(mutex_);
  Entry& entry = types_[type];
  entry.factory = std::move(factory);
  entry.schema = std::move(config_schema);
  registrations_[type] = next_registration();
}

std::uint64_t NodeFactory::registration(const std::string& type) const {
  std::lock_guard lock(mutex_);
  return registration_of(registrations_, type);
}

bool NodeFactory::has_type(const std::string& type) const {
  std::lock_guard lock(mutex_);
  auto it = types_.find(type);
  // An entry without a factory counts as absent here, and likewise in create, type_names and
  // export_schema.
  return it != types_.end() && it->second.factory;
}

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name,
                                               const json& config,
                                               const NodeContext& ctx) const {
  Factory factory;
  {
    std::lock_guard lock(mutex_);
    auto it = types_.find(type);
    if (it == types_.end() || !it->second.factory) {
      throw std::invalid_argument("vantorel: unknown node type '" + type + "' for node '" +
                                  name + "'; registered types: " + joined_names(types_));
    }
    factory = it->second.factory;
  }
  return factory(name, config, ctx);
}

std::vector<std::string> NodeFactory::type_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : types_) {
    if (entry.factory) names.push_back(name);
  }
  return names;
}

std::optional<json> NodeFactory::config_schema(const std::string& type) const {
  std::lock_guard lock(mutex_);
  auto it = types_.find(type);
  // Answers for an entry even when it has no factory, unlike has_type.
  if (it == types_.end()) return std::nullopt;
  return it->second.schema;
}

json NodeFactory::node_effects(const std::string& /*type*/) const { return json(); }

json NodeFactory::export_schema() const {
  // The schemas are copied under the lock, and topology_schema builds the export after the lock is
  // released.
  std::map<std::string, std::optional<json>> schemas;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, entry] : types_) {
      if (entry.factory) schemas.emplace(name, entry.schema);
    }
  }
  return detail::topology_schema(schemas);
}

// ---- ReducerRegistry ------------------------------------------------------------------------

ReducerRegistry::ReducerRegistry() {
  detail::register_builtin_reducers(reducers_);
  detail::register_builtin_combiners(combiners_);
  // Only reducers get serials; combiners are found by the reducer's name.
  number_all(reducers_, registrations_);
}

ReducerRegistry& ReducerRegistry::instance() {
  static ReducerRegistry registry;
  return registry;
}

void ReducerRegistry::register_reducer(const std::string& name, Reducer reducer) {
  std::lock_guard lock(mutex_);
  reducers_[name] = std::move(reducer);
  registrations_[name] = next_registration();
  // Registering a reducer drops any combiner of the same name, so combine returns false for it
  // rather than pairing the old combiner with the new reducer.
  combiners_.erase(name);
  // Once "append" is replaced, append_in_place and is_builtin_append refuse it, and
  // GraphState::apply falls back to a full reduce.
  if (name == "append") builtin_append_ = false;
}

std::uint64_t ReducerRegistry::registration(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return registration_of(registrations_, name);
}

bool ReducerRegistry::has(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return reducers_.count(name) != 0;
}

ReducerRegistry::Reducer ReducerRegistry::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = reducers_.find(name);
  if (it == reducers_.end()) {
    throw std::invalid_argument("vantorel: unknown reducer '" + name +
                                "'; registered reducers: " + joined_names(reducers_));
  }
  return it->second;
}

json ReducerRegistry::reduce(const std::string& name, const json& current,
                             const json& incoming) const {
  return get(name)(current, incoming);
}

bool ReducerRegistry::append_in_place(const std::string& name, json& current,
                                      const json& incoming) const {
  // Returns false and leaves current untouched unless it already holds an array and the name is
  // the unreplaced built-in append; the caller must then reduce the usual way.
  if (!current.is_array() || name != "append" || !builtin_append_) return false;
  detail::append_items(current, incoming);
  return true;
}

bool ReducerRegistry::is_builtin_append(const std::string& name) const {
  return name == "append" && builtin_append_;
}

bool ReducerRegistry::combine(const std::string& name, json& earlier, const json& later) const {
  Combiner combiner;
  {
    std::lock_guard lock(mutex_);
    auto it = combiners_.find(name);
    if (it == combiners_.end()) return false;
    combiner = it->second;
  }
  // Returns false when no combiner is registered under the name, otherwise whatever the combiner
  // returns.
  return combiner(earlier, later);
}

std::vector<std::string> ReducerRegistry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : reducers_) names.push_back(entry.first);
  return names;
}

// ---- ConditionRegistry ----------------------------------------------------------------------

ConditionRegistry::ConditionRegistry() {
  detail::register_builtin_conditions(conditions_);
  number_all(conditions_, registrations_);
}

ConditionRegistry& ConditionRegistry::instance() {
  static ConditionRegistry registry;
  return registry;
}

void ConditionRegistry::register_condition(const std::string& name, Condition condition) {
  // A state-only condition is wrapped to ignore its options, so both kinds are stored and
  // evaluated the same way.
  register_condition(name, ConfiguredCondition(
                               [condition = std::move(condition)](const GraphState& state,
                                                                  const json&) {
                                 return condition(state);
                               }));
}

void ConditionRegistry::register_condition(const std::string& name,
                                           ConfiguredCondition condition) {
  std::lock_guard lock(mutex_);
  conditions_[name] = std::move(condition);
  // Registering a name again replaces its condition and gives it a new serial.
  registrations_[name] = next_registration();
}

std::uint64_t ConditionRegistry::registration(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return registration_of(registrations_, name);
}

bool ConditionRegistry::has(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return conditions_.count(name) != 0;
}

ConditionRegistry::ConfiguredCondition ConditionRegistry::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = conditions_.find(name);
  if (it == conditions_.end()) {
    throw std::invalid_argument("vantorel: unknown condition '" + name +
                                "'; registered conditions: " + joined_names(conditions_));
  }
  return it->second;
}

std::optional<json> ConditionRegistry::condition_spec(const std::string& /*name*/) const {
  return std::nullopt;
}

std::string ConditionRegistry::evaluate(const std::string& name, const GraphState& state,
                                        const json& options) const {
  // Throws as get does for an unknown name; the condition itself runs after the lock is released.
  return get(name)(state, options);
}

std::vector<std::string> ConditionRegistry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : conditions_) names.push_back(entry.first);
  return names;
}

}  // namespace vantorel::graph
