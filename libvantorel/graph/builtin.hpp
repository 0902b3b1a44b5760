#pragma once
// Built-in entries of the registries and the topology schema, shared by the registry and the
// compiler.

#include <map>
#include <optional>
#include <string>

#include "vantorel/graph/registry.hpp"

namespace vantorel::graph::detail {

// The built-in "append" on a list: an array write appends its items, any other write itself.
void append_items(json& list, const json& incoming);

void register_builtin_reducers(std::map<std::string, ReducerRegistry::Reducer>& reducers);
// How two writes in a row fold into one for each built-in reducer (ReducerRegistry::combine).
void register_builtin_combiners(std::map<std::string, ReducerRegistry::Combiner>& combiners);
void register_builtin_conditions(
    std::map<std::string, ConditionRegistry::ConfiguredCondition>& conditions);

// Fills the built-in node types ("llm_call", "tool_dispatch", "intent_classifier",
// "subgraph") with their config schemas and factories.
template <typename Entries>
void register_builtin_node_types(Entries& types);

// The config schema of a built-in node type, or empty.
std::optional<json> builtin_node_config_schema(const std::string& type);

// The factory of a built-in node type.
NodeFactory::Factory builtin_node_factory(const std::string& type);

// Names of the built-in node types.
const std::vector<std::string>& builtin_node_types();

// The topology JSON Schema with a config schema per node type (empty: any object).
json topology_schema(const std::map<std::string, std::optional<json>>& node_config_schemas);

template <typename Entries>
void register_builtin_node_types(Entries& types) {
  for (const std::string& type : builtin_node_types()) {
    auto& entry = types[type];
    entry.factory = builtin_node_factory(type);
    entry.schema = builtin_node_config_schema(type);
  }
}

}  // namespace vantorel::graph::detail
