#pragma once
// A graph definition compiled into tables the run loop executes: nodes built by their
// factories, channels with their reducers, edges, conditional edges, barrier joins and
// subgraphs. A CompiledGraph owns its nodes solely; it is movable, not copyable.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/diagnostic.hpp"
#include "vantorel/graph/node.hpp"
#include "vantorel/graph/retry_policy.hpp"

namespace vantorel::graph {

inline constexpr std::int32_t kTopologySchemaVersion = 1;

struct NodeSpec {
  std::string name;
  std::string type;
  json config = json::object();
  std::optional<RetryPolicy> retry_policy;  // the node's own, overriding the graph's
  std::string path;                         // where the definition declares it
};

struct ChannelSpec {
  std::string name;
  std::string reducer = "overwrite";
  json initial;  // the channel's value before any write; null when the definition gives none
  std::string path;
};

struct Edge {
  std::string source;  // a node or START_NODE
  std::string target;  // a node or END_NODE
  std::string path;
};

struct ConditionalEdge {
  std::string source;
  std::string condition;                     // a ConditionRegistry name
  std::map<std::string, std::string> routes; // route key -> node or END_NODE
  json options;                              // handed to the condition; null when none
  std::string path;

  // The node a route key leads to: routes[key], or the key itself when the edge has no routes.
  // Throws std::runtime_error naming the edge and its keys when the key is not a route.
  std::string target_for(const std::string& key) const;
};

// `target` runs once every node of `wait_for` has completed since it last ran.
struct BarrierJoin {
  std::vector<std::string> wait_for;
  std::string target;
  std::string path;
};

struct CompiledGraph {
  std::string name;
  std::int32_t schema_version = kTopologySchemaVersion;
  std::map<std::string, std::unique_ptr<GraphNode>> nodes;  // built nodes, by name
  std::map<std::string, NodeSpec> node_specs;               // every declared node, by name
  std::vector<ChannelSpec> channels;                        // in declaration order
  std::vector<Edge> edges;                                  // in declaration order
  std::vector<ConditionalEdge> conditional_edges;           // in declaration order
  std::vector<BarrierJoin> barriers;                        // in declaration order
  std::string entry;  // the target of the only plain edge from START_NODE; empty otherwise
  std::optional<RetryPolicy> retry_policy;                  // the graph's default
  // The graphs declared under "subgraphs", by name; a "subgraph" node runs
  // subgraphs.at(config["graph"]).
  std::map<std::string, std::shared_ptr<const CompiledGraph>> subgraphs;
  std::string path;  // "$" for a top-level graph, "$.subgraphs.<name>" for a subgraph
  json definition;                  // the definition as given
  std::vector<Diagnostic> diagnostics;  // problems found while compiling

  CompiledGraph() = default;
  CompiledGraph(CompiledGraph&&) noexcept = default;
  CompiledGraph& operator=(CompiledGraph&&) noexcept = default;
  CompiledGraph(const CompiledGraph&) = delete;
  CompiledGraph& operator=(const CompiledGraph&) = delete;
  ~CompiledGraph() = default;

  const ChannelSpec* channel(const std::string& name) const;
  // The reducer of a channel; "overwrite" for a channel the definition does not declare.
  const std::string& reducer_for(const std::string& channel) const;
  // The retry policy in force for a node: its own, else the graph's, else the default.
  RetryPolicy retry_policy_for(const std::string& node) const;
};

}  // namespace vantorel::graph
