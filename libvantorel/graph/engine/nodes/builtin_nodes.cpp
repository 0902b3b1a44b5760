/*
 * Builds a built-in node from its type name, and reads string settings out of a node's JSON
 * config.
 */
#include "builtin_nodes.hpp"

#include <stdexcept>

#include "nodes.hpp"

namespace vantorel::graph::detail {

// Falls back when the config is not an object, the key is absent, or its value is not a string.
// For example, {"model": 3} read for "model" yields the fallback.
std::string config_text(const json& config, const char* key, const std::string& fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::unique_ptr<GraphNode> make_builtin_node(const std::string& type, const std::string& name,
                                             const json& config, const NodeContext& context) {
  if (type == "llm_call") return std::make_unique<LlmCallNode>(name, config, context);
  if (type == "tool_dispatch") return std::make_unique<ToolDispatchNode>(name, config, context);
  if (type == "intent_classifier") {
    return std::make_unique<IntentClassifierNode>(name, config, context);
  }
  // Unlike the others, a subgraph node is built without the NodeContext.
  if (type == "subgraph") return std::make_unique<SubgraphNode>(name, config);
  throw std::invalid_argument("vantorel: '" + type + "' is not a built-in node type");
}

}  // namespace vantorel::graph::detail
