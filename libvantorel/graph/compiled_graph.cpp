/*
 * Lookups on a compiled graph: the target of a conditional edge's route key, a channel's spec and
 * reducer, and a node's retry policy. Each falls back to a default when the graph declares
 * nothing, as the comments below give.
 */
#include "vantorel/graph/compiled_graph.hpp"

#include <stdexcept>

namespace vantorel::graph {

// With no routes, the key itself names the target node. Otherwise a key with no route throws,
// listing the keys in the map's order.
std::string ConditionalEdge::target_for(const std::string& key) const {
  if (routes.empty()) return key;
  auto it = routes.find(key);
  if (it != routes.end()) return it->second;
  std::string keys;
  for (const auto& route : routes) keys += (keys.empty() ? "'" : ", '") + route.first + "'";
  throw std::runtime_error("vantorel: condition '" + condition + "' on the edge from '" +
                           source + "' returned '" + key +
                           "', which is not one of its routes (" + keys +
                           "); add a route for it or change the condition");
}

// A linear scan. The pointer stays valid only while `channels` is not changed.
const ChannelSpec* CompiledGraph::channel(const std::string& name) const {
  for (const ChannelSpec& spec : channels) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const std::string& CompiledGraph::reducer_for(const std::string& name) const {
  // Static, so the returned reference outlives the call. Undeclared channels reduce by overwrite.
  static const std::string kOverwrite = "overwrite";
  const ChannelSpec* spec = channel(name);
  return spec ? spec->reducer : kOverwrite;
}

// The node's own policy wins, then the graph's, then a default RetryPolicy. A policy that failed
// to parse is empty and falls through.
RetryPolicy CompiledGraph::retry_policy_for(const std::string& node) const {
  if (auto it = node_specs.find(node); it != node_specs.end() && it->second.retry_policy) {
    return *it->second.retry_policy;
  }
  return retry_policy.value_or(RetryPolicy{});
}

}  // namespace vantorel::graph
