#pragma once
// Helpers shared by the compiler, the validator and the upgrader.

#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/diagnostic.hpp"

namespace vantorel::graph::detail {

// The catalogue. Codes never change meaning; new checks get new codes.
enum class Code {
  kBadShape,              // E1
  kUnknownField,          // E2
  kDanglingEdge,          // E3
  kUnknownNodeType,       // E4
  kInvalidNodeConfig,     // E5
  kUnknownReducer,        // E6
  kUnknownCondition,      // E7
  kUnreachableNode,       // E8
  kDeadBarrier,           // E9
  kNoEntry,               // E10
  kReservedName,          // E11
  kUnsupportedVersion,    // E12
  kUnknownSubgraph,       // E13
};

Diagnostic make_diagnostic(Code code, std::string path, std::string message, json witness,
                           bool warning = false);

// "$.nodes.agent" for identifier-like names, "$.nodes[\"my node\"]" otherwise.
std::string member_path(const std::string& parent, const std::string& name);
std::string index_path(const std::string& parent, std::size_t index);

// "'a', 'b', 'c'" (or "none"), for messages that list the valid choices.
std::string quoted_list(const std::vector<std::string>& names);

// "an object", "a string", ... for messages.
std::string kind_of(const json& value);

struct SchemaViolation {
  std::string path;
  std::string message;
  json witness;
};

// Checks `value` against a JSON Schema, supporting the keywords config schemas use: type, enum,
// const, properties, required, additionalProperties, patternProperties, propertyNames,
// minProperties, items, minItems, maxItems, uniqueItems, minLength, maxLength, minimum,
// maximum, exclusiveMinimum, exclusiveMaximum, anyOf, oneOf, allOf, not. Other keywords are
// ignored.
void check_schema(const json& schema, const json& value, const std::string& path,
                  std::vector<SchemaViolation>& out);

}  // namespace vantorel::graph::detail
