// The topology format as a JSON Schema (Draft 2020-12), for editors and outside tooling. The
// compiler checks the same rules itself, with diagnostics that say how to fix each problem.

#include "builtin.hpp"

namespace vantorel::graph::detail {

namespace {

// Parsed afresh on each call to topology_schema. Node names may not contain '/' or be one of the
// two reserved endpoint names, and no channel or output_channel may be named _vantorel. Every
// object accepts extra members only when their names start with x-. The subgraphs entry refers
// back to the root with "#", so each subgraph is checked against this whole schema, including the
// node type list that topology_schema fills in.
const char* const kTopologySchema = R"JSON({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "vantorel graph definition",
  "description": "A graph of nodes joined by edges over named state channels. Members whose names begin with x- are annotations, kept and ignored by the engine.",
  "type": "object",
  "required": ["nodes"],
  "properties": {
    "schema_version": {"const": 1, "description": "Version of this format; 1 when absent."},
    "name": {"type": "string", "description": "The graph's name, shown in traces."},
    "channels": {"type": "object", "propertyNames": {"minLength": 1, "not": {"const": "_vantorel"}},
                 "additionalProperties": {"$ref": "#/$defs/channel"}},
    "nodes": {
      "type": "object",
      "minProperties": 1,
      "propertyNames": {"minLength": 1, "pattern": "^[^/]*$",
                        "not": {"enum": ["__start__", "__end__"]}},
      "additionalProperties": {"$ref": "#/$defs/node"}
    },
    "edges": {"type": "array", "items": {"$ref": "#/$defs/edge"}},
    "conditional_edges": {"type": "array", "items": {"$ref": "#/$defs/conditional_edge"}},
    "barriers": {"type": "array", "items": {"$ref": "#/$defs/barrier"}},
    "retry_policy": {"$ref": "#/$defs/retry_policy"},
    "subgraphs": {"type": "object", "additionalProperties": {"$ref": "#"}}
  },
  "patternProperties": {"^x-": {}},
  "additionalProperties": false,
  "$defs": {
    "name": {"type": "string", "minLength": 1},
    "channel": {
      "type": "object",
      "properties": {
        "reducer": {"type": "string", "minLength": 1,
                    "description": "How a write merges into the value; overwrite when absent."},
        "default": {"description": "The value before the first write; null when absent."}
      },
      "patternProperties": {"^x-": {}},
      "additionalProperties": false
    },
    "node": {
      "type": "object",
      "required": ["type"],
      "properties": {
        "type": {"type": "string"},
        "config": {"type": "object",
                   "properties": {"output_channel": {"not": {"const": "_vantorel"}}}},
        "retry_policy": {"$ref": "#/$defs/retry_policy"}
      },
      "patternProperties": {"^x-": {}},
      "additionalProperties": false
    },
    "edge": {
      "type": "object",
      "required": ["from", "to"],
      "properties": {"from": {"$ref": "#/$defs/name"}, "to": {"$ref": "#/$defs/name"}},
      "patternProperties": {"^x-": {}},
      "additionalProperties": false
    },
    "conditional_edge": {
      "type": "object",
      "required": ["from", "condition"],
      "properties": {
        "from": {"$ref": "#/$defs/name"},
        "condition": {"$ref": "#/$defs/name"},
        "routes": {"type": "object", "additionalProperties": {"$ref": "#/$defs/name"}},
        "options": {"description": "Handed to the condition, e.g. {\"channel\": \"intent\"} for route_channel."}
      },
      "patternProperties": {"^x-": {}},
      "additionalProperties": false
    },
    "barrier": {
      "type": "object",
      "required": ["wait_for", "then"],
      "properties": {
        "wait_for": {"type": "array", "minItems": 1, "uniqueItems": true,
                     "items": {"$ref": "#/$defs/name"}},
        "then": {"$ref": "#/$defs/name"}
      },
      "patternProperties": {"^x-": {}},
      "additionalProperties": false
    },
    "retry_policy": {
      "type": "object",
      "properties": {
        "max_retries": {"type": "integer", "minimum": 0, "maximum": 2147483647},
        "initial_delay_ms": {"type": "integer", "minimum": 0, "maximum": 2147483647},
        "backoff_multiplier": {"type": "number", "minimum": 1},
        "max_delay_ms": {"type": "integer", "minimum": 0, "maximum": 2147483647},
        "jitter_pct": {"type": "number", "minimum": 0, "maximum": 100}
      },
      "patternProperties": {"^x-": {}},
      "additionalProperties": false
    }
  }
})JSON";

// A name as one JSON Pointer reference token.
std::string pointer_token(const std::string& name) {
  // Escapes one character at a time, so the '~' written for a '/' is never escaped a second time;
  // for example "a/b~c" becomes "a~1b~0c".
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

}  // namespace

// Every key of the map becomes an allowed value of a node's "type". A type that also has a config
// schema gets it under $defs as config_<type>, with an if/then rule that applies it to the config
// of nodes of that type. A type mapped to nullopt is allowed, but its config is checked only for
// being an object.
json topology_schema(const std::map<std::string, std::optional<json>>& node_config_schemas) {
  // A new tree for each call, so the edits below never reach the text constant.
  json schema = parse_json(kTopologySchema);
  json types = json::array();
  json rules = json::array();
  for (const auto& [type, config_schema] : node_config_schemas) {
    types.push_back(type);
    if (!config_schema) continue;
    const std::string def = "config_" + type;
    // The $defs key keeps the raw name; only the $ref must be escaped, because a type such as
    // "a/b" would otherwise split the pointer into two tokens.
    schema["$defs"][def] = *config_schema;
    rules.push_back({{"if", {{"properties", {{"type", {{"const", type}}}}}}},
                     {"then", {{"properties", {{"config", {{"$ref", "#/$defs/" + pointer_token(def)}}}}}}}});
  }
  json& node = schema["$defs"]["node"];
  node["properties"]["type"]["enum"] = std::move(types);
  // An empty allOf is left out, so without any config schema the node definition stays as written.
  if (!rules.empty()) node["allOf"] = std::move(rules);
  return schema;
}

}  // namespace vantorel::graph::detail
