// The built-in node types: their config schemas, and the factories that build them.

#include <stdexcept>

#include "builtin.hpp"
#include "engine/nodes/builtin_nodes.hpp"

namespace vantorel::graph::detail {

namespace {

// Members every config may carry: annotations for people and tools, ignored by the engine.
const char* const kAnnotations = R"({"^x-": {}})";

// Wraps a property table in an object schema that rejects unknown members but still allows members
// whose names match the annotation pattern. The properties and required lists arrive as JSON text
// parsed on each call with parse_json, so a malformed literal below throws at run time, not at
// compile time. required defaults to an empty list, which leaves every property optional.
json object_schema(const char* description, const char* properties, const char* required = "[]") {
  json schema = json::object();
  schema["type"] = "object";
  schema["description"] = description;
  schema["properties"] = parse_json(properties);
  schema["required"] = parse_json(required);
  schema["patternProperties"] = parse_json(kAnnotations);
  schema["additionalProperties"] = false;
  return schema;
}

// Nothing is required here. tools takes either a boolean or a list of non-empty names. The
// "default" members only document values, because JSON Schema validation does not fill them in.
json llm_call_schema() {
  return object_schema(
      "Calls the context's provider with the conversation in input_channel and appends the "
      "reply (with any tool calls) to output_channel.",
      R"({
        "model": {"type": "string", "minLength": 1,
                  "description": "Model name; the NodeContext's model when absent."},
        "system_prompt": {"type": "string",
                          "description": "System instructions; the NodeContext's when absent."},
        "temperature": {"type": "number", "minimum": 0, "maximum": 2},
        "max_tokens": {"type": "integer", "minimum": 1},
        "tools": {"description": "Tools the model may call: true for all of the context's tools (the default), false for none, or a list of tool names.",
                  "anyOf": [{"type": "boolean"},
                            {"type": "array", "items": {"type": "string", "minLength": 1}}]},
        "input_channel": {"type": "string", "minLength": 1, "default": "messages"},
        "output_channel": {"type": "string", "minLength": 1, "default": "messages"}
      })");
}

// Unlike llm_call, tools here has no boolean form and takes only a list of names. Nothing is
// required.
json tool_dispatch_schema() {
  return object_schema(
      "Runs the tool calls of the last message in input_channel and appends one tool message "
      "per call to output_channel.",
      R"({
        "tools": {"description": "Names of the context's tools this node may run; all when absent.",
                  "type": "array", "items": {"type": "string", "minLength": 1}},
        "input_channel": {"type": "string", "minLength": 1, "default": "messages"},
        "output_channel": {"type": "string", "minLength": 1, "default": "messages"}
      })");
}

// intents is the one required member and must hold at least one entry, each mapping a name to a
// string. The documented output channel is "route" rather than "messages".
json intent_classifier_schema() {
  return object_schema(
      "Asks the model which intent the conversation in input_channel expresses and writes the "
      "intent's name to output_channel; route on it with the condition route_channel.",
      R"({
        "intents": {"description": "Intent names mapped to a description the model reads.",
                    "type": "object", "minProperties": 1,
                    "additionalProperties": {"type": "string"}},
        "default_intent": {"type": "string", "minLength": 1,
                           "description": "Written when the model's answer names no intent."},
        "model": {"type": "string", "minLength": 1},
        "system_prompt": {"type": "string"},
        "input_channel": {"type": "string", "minLength": 1, "default": "messages"},
        "output_channel": {"type": "string", "minLength": 1, "default": "route"}
      })",
      R"(["intents"])");
}

// The schema requires only a non-empty name. Whether that name exists under the definition's
// subgraphs is not checked here.
json subgraph_schema() {
  return object_schema(
      "Runs another graph, declared under the definition's \"subgraphs\", on this graph's state "
      "and writes the channels it changed back.",
      R"({
        "graph": {"type": "string", "minLength": 1,
                  "description": "Name of the subgraph in the enclosing definition's \"subgraphs\"."}
      })",
      R"(["graph"])");
}

}  // namespace

// Every name listed must be known to builtin_node_config_schema and builtin_node_factory, since
// register_builtin_node_types pairs both with each entry. The list is kept in name order.
const std::vector<std::string>& builtin_node_types() {
  static const std::vector<std::string> kTypes = {"intent_classifier", "llm_call", "subgraph",
                                                  "tool_dispatch"};
  return kTypes;
}

// Each call builds a fresh schema and parses its literals again. An unknown type yields nullopt,
// which topology_schema treats as any object.
std::optional<json> builtin_node_config_schema(const std::string& type) {
  if (type == "llm_call") return llm_call_schema();
  if (type == "tool_dispatch") return tool_dispatch_schema();
  if (type == "intent_classifier") return intent_classifier_schema();
  if (type == "subgraph") return subgraph_schema();
  return std::nullopt;
}

// The type is captured by value, so the factory stays usable after the caller's string is gone. It
// passes the node's name, config and context on to make_builtin_node unchanged.
NodeFactory::Factory builtin_node_factory(const std::string& type) {
  return [type](const std::string& name, const json& config, const NodeContext& context) {
    return make_builtin_node(type, name, config, context);
  };
}

}  // namespace vantorel::graph::detail
