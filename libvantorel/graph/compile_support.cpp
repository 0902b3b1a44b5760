/*
 * Maps each diagnostic code to its catalogue code and rule name, builds JSON-path strings and
 * message fragments, and checks JSON values against a subset of JSON Schema. check_schema walks
 * the schema and the value together, recursing into members, items and combinators. Each failure
 * is appended to the caller's vector as a path, a message and the offending value, so one call can
 * report many violations. anyOf, oneOf and not run their nested checks into a throwaway vector
 * through matches, so only their overall verdict is reported, while allOf passes its subschemas'
 * violations straight through. Nested paths extend the path the caller passed in, through
 * member_path and index_path.
 */
#include "compile_support.hpp"

#include <cctype>
#include <regex>

namespace vantorel::graph::detail {

namespace {

// Both members point at string literals, so a CodeInfo can be returned by value and kept freely.
struct CodeInfo {
  const char* code;
  const char* rule;
};

// The return after the switch is reached only by a Code value outside the declared enumerators,
// such as one cast from an integer.
CodeInfo info(Code code) {
  switch (code) {
    case Code::kBadShape: return {"E1", "bad-shape"};
    case Code::kUnknownField: return {"E2", "unknown-field"};
    case Code::kDanglingEdge: return {"E3", "dangling-edge"};
    case Code::kUnknownNodeType: return {"E4", "unknown-node-type"};
    case Code::kInvalidNodeConfig: return {"E5", "invalid-node-config"};
    case Code::kUnknownReducer: return {"E6", "unknown-reducer"};
    case Code::kUnknownCondition: return {"E7", "unknown-condition"};
    case Code::kUnreachableNode: return {"E8", "unreachable-node"};
    case Code::kDeadBarrier: return {"E9", "dead-barrier"};
    case Code::kNoEntry: return {"E10", "no-entry"};
    case Code::kReservedName: return {"E11", "reserved-name"};
    case Code::kUnsupportedVersion: return {"E12", "unsupported-version"};
    case Code::kUnknownSubgraph: return {"E13", "unknown-subgraph"};
  }
  return {"E0", "unknown"};
}

// True for a non-empty name that does not start with a digit and holds only letters, digits, '_'
// and '-': "my-node" passes, while "2nd" and "my node" fail and get the bracketed path form.
bool is_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// "integer" also accepts a float with no fractional part, so 3.0 passes and 3.5 fails. A type name
// not listed here never matches.
bool has_type(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    double d = value.get<double>();
    return d == static_cast<double>(static_cast<long long>(d));
  }
  return false;
}

// Reads integers and floats alike as double, so a bound and a value of different JSON number kinds
// compare on one scale.
double number(const json& value) { return value.get<double>(); }

// Only whether the nested check found nothing is kept. This is how anyOf, oneOf and not judge a
// subschema without its individual failures reaching the caller.
bool matches(const json& schema, const json& value) {
  std::vector<SchemaViolation> sink;
  check_schema(schema, value, "", sink);
  return sink.empty();
}

}  // namespace

// The severity is the text "warning" or "error", and the rule name comes from the same table as
// the code.
Diagnostic make_diagnostic(Code code, std::string path, std::string message, json witness,
                           bool warning) {
  CodeInfo i = info(code);
  return Diagnostic{i.code,  warning ? "warning" : "error", std::move(path), std::move(message),
                    std::move(witness), i.rule};
}

// For example, parent "$.nodes" with "agent" gives "$.nodes.agent", and with "my node" gives
// $.nodes["my node"], the name written as a quoted JSON string.
std::string member_path(const std::string& parent, const std::string& name) {
  if (is_identifier(name)) return parent + "." + name;
  return parent + "[" + dump_json(json(name)) + "]";
}

// "$.edges" and 2 give "$.edges[2]".
std::string index_path(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

// The first name is opened with a bare quote and later ones with ", '", so {"a", "b"} gives "'a',
// 'b'". Testing out.empty() works because every piece appended is non-empty.
std::string quoted_list(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "'" : ", '") + name + "'";
  return out;
}

// Signed and unsigned integers both fall to the default branch.
std::string kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    case json::value_t::number_float: return "a number";
    default: return "an integer";
  }
}

// A boolean schema true accepts anything and false rejects anything. A schema that is neither
// boolean nor object accepts every value, as does any keyword not handled below.
void check_schema(const json& schema, const json& value, const std::string& path,
                  std::vector<SchemaViolation>& out) {
  if (schema.is_boolean()) {
    if (!schema.get<bool>()) out.push_back({path, "is not allowed here", value});
    return;
  }
  if (!schema.is_object()) return;
  // Each failure is recorded at the current path, with the whole current value as witness.
  auto fail = [&](std::string message) { out.push_back({path, std::move(message), value}); };

  // "type" may be one name or an array of names, and non-string entries are skipped. For example,
  // ["string","null"] against 5 fails with "must be string or null, not an integer".
  if (auto it = schema.find("type"); it != schema.end()) {
    bool ok = false;
    std::string wanted;
    auto consider = [&](const json& t) {
      if (!t.is_string()) return;
      ok = ok || has_type(value, t.get<std::string>());
      wanted += (wanted.empty() ? "" : " or ") + t.get<std::string>();
    };
    if (it->is_array()) {
      for (const json& t : *it) consider(t);
    } else {
      consider(*it);
    }
    if (!ok) {
      fail("must be " + wanted + ", not " + kind_of(value));
      return;  // further keywords would only repeat the mismatch
    }
  }
  // Options are compared with JSON equality, so 1 and "1" are different values.
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    bool found = false;
    for (const json& option : *it) found = found || option == value;
    if (!found) fail("must be one of " + dump_json(*it));
  }
  if (auto it = schema.find("const"); it != schema.end() && *it != value) {
    fail("must be " + dump_json(*it));
  }
  // allOf reports each subschema's own violations at the same path. anyOf and oneOf only count how
  // many subschemas match.
  for (const char* key : {"allOf", "anyOf", "oneOf"}) {
    auto it = schema.find(key);
    if (it == schema.end() || !it->is_array()) continue;
    std::size_t passed = 0;
    for (const json& sub : *it) {
      if (std::string(key) == "allOf") {
        check_schema(sub, value, path, out);
      } else {
        // Adding the bool counts one per matching subschema. For example, two oneOf forms that
        // both match give 2, which fails the exactly-one rule.
        passed += matches(sub, value);
      }
    }
    if (std::string(key) == "anyOf" && passed == 0) fail("matches none of the allowed forms");
    if (std::string(key) == "oneOf" && passed != 1) fail("must match exactly one allowed form");
  }
  if (auto it = schema.find("not"); it != schema.end() && matches(*it, value)) {
    fail("is a value this field does not allow");
  }

  // The object keywords apply only when the value is an object. Against other values they are
  // ignored.
  if (value.is_object()) {
    // Null when "properties" is absent or is not an object. Then a member is covered only if a
    // pattern matches its name.
    const json* properties = schema.contains("properties") && schema["properties"].is_object()
                                 ? &schema["properties"]
                                 : nullptr;
    // One violation per missing name, all at the object's own path. Non-string entries in
    // "required" are skipped.
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
      for (const json& name : *it) {
        if (name.is_string() && !value.contains(name.get<std::string>())) {
          out.push_back({path, "is missing the required member \"" + name.get<std::string>() +
                                   "\"", value});
        }
      }
    }
    if (auto it = schema.find("minProperties");
        it != schema.end() && it->is_number() && value.size() < it->get<std::size_t>()) {
      fail("needs at least " + dump_json(*it) + " member(s)");
    }
    for (const auto& [name, member] : value.items()) {
      const std::string member_at = member_path(path, name);
      // The name is checked as a JSON string into a discarded sink. However many rules it breaks,
      // it yields one "not an allowed name" violation, with the name as witness.
      if (auto it = schema.find("propertyNames"); it != schema.end()) {
        std::vector<SchemaViolation> sink;
        check_schema(*it, json(name), member_at, sink);
        if (!sink.empty()) out.push_back({member_at, "is not an allowed name", json(name)});
      }
      // A member can be checked by its property schema and by every pattern that matches its name.
      // Only members that none of these cover reach additionalProperties.
      bool covered = false;
      if (properties && properties->contains(name)) {
        covered = true;
        check_schema((*properties)[name], member, member_at, out);
      }
      if (auto it = schema.find("patternProperties"); it != schema.end() && it->is_object()) {
        for (const auto& [pattern, sub] : it->items()) {
          // Each pattern is compiled for every member and matched anywhere in the name unless it
          // is anchored. An invalid pattern makes std::regex throw std::regex_error out of this
          // call.
          if (std::regex_search(name, std::regex(pattern, std::regex::ECMAScript))) {
            covered = true;
            check_schema(sub, member, member_at, out);
          }
        }
      }
      // additionalProperties false lists only the declared property names, not the patterns. Any
      // other schema, including true, is applied to the member.
      if (!covered) {
        if (auto it = schema.find("additionalProperties"); it != schema.end()) {
          if (it->is_boolean() && !it->get<bool>()) {
            std::vector<std::string> known;
            if (properties) {
              for (const auto& p : properties->items()) known.push_back(p.key());
            }
            out.push_back({member_at, "is not a known member; allowed: " + quoted_list(known),
                           member});
          } else {
            check_schema(*it, member, member_at, out);
          }
        }
      }
    }
  }
  if (value.is_array()) {
    if (auto it = schema.find("minItems");
        it != schema.end() && it->is_number() && value.size() < it->get<std::size_t>()) {
      fail("needs at least " + dump_json(*it) + " item(s)");
    }
    if (auto it = schema.find("maxItems");
        it != schema.end() && it->is_number() && value.size() > it->get<std::size_t>()) {
      fail("allows at most " + dump_json(*it) + " item(s)");
    }
    // Items are compared pairwise and only the first duplicate found is reported. Setting i to the
    // size, then breaking out of the inner loop, ends both loops.
    if (auto it = schema.find("uniqueItems"); it != schema.end() && *it == true) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        for (std::size_t j = i + 1; j < value.size(); ++j) {
          if (value[i] == value[j]) {
            fail("holds " + dump_json(value[i]) + " twice; items must be unique");
            i = value.size();
            break;
          }
        }
      }
    }
    // A single schema is applied to every item, at paths such as "$.x[0]". An array-valued "items"
    // is neither boolean nor object, so it accepts every item.
    if (auto it = schema.find("items"); it != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        check_schema(*it, value[i], index_path(path, i), out);
      }
    }
  }
  if (value.is_string()) {
    // Lengths count code points, as JSON Schema does.
    std::size_t length = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For example, "é" is the
    // two bytes 0xC3 0xA9 and counts as 1.
    for (unsigned char c : value.get_ref<const std::string&>()) length += (c & 0xC0) != 0x80;
    if (auto it = schema.find("minLength");
        it != schema.end() && it->is_number() && length < it->get<std::size_t>()) {
      // A minimum of 1 gets the plainer "must not be empty" message.
      fail(it->get<std::size_t>() == 1 ? "must not be empty"
                                       : "must be at least " + dump_json(*it) + " characters");
    }
    if (auto it = schema.find("maxLength");
        it != schema.end() && it->is_number() && length > it->get<std::size_t>()) {
      fail("must be at most " + dump_json(*it) + " characters");
    }
  }
  // Every bound must itself be a number. A boolean exclusiveMinimum or exclusiveMaximum is
  // therefore ignored.
  if (value.is_number()) {
    const double v = number(value);
    if (auto it = schema.find("minimum"); it != schema.end() && it->is_number() && v < number(*it)) {
      fail("must be at least " + dump_json(*it));
    }
    if (auto it = schema.find("maximum"); it != schema.end() && it->is_number() && v > number(*it)) {
      fail("must be at most " + dump_json(*it));
    }
    if (auto it = schema.find("exclusiveMinimum");
        it != schema.end() && it->is_number() && v <= number(*it)) {
      fail("must be greater than " + dump_json(*it));
    }
    if (auto it = schema.find("exclusiveMaximum");
        it != schema.end() && it->is_number() && v >= number(*it)) {
      fail("must be less than " + dump_json(*it));
    }
  }
}

}  // namespace vantorel::graph::detail
