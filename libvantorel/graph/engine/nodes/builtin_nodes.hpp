#pragma once
// The engine's built-in node types: "llm_call", "tool_dispatch", "intent_classifier" and
// "subgraph". Their configs are checked against the schemas of the node registry before a node
// is built, so the constructors only read them.

#include <memory>
#include <string>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/node.hpp"
#include "vantorel/graph/types.hpp"

namespace vantorel::graph::detail {

// Throws std::invalid_argument for a type that is not built in.
std::unique_ptr<GraphNode> make_builtin_node(const std::string& type, const std::string& name,
                                             const json& config, const NodeContext& context);

// Shared by the nodes that call a model.
std::string config_text(const json& config, const char* key, const std::string& fallback);

}  // namespace vantorel::graph::detail
