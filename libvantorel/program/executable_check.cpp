/*
 * Walks a sealed graph definition and, recursively, each object in its "subgraphs" to collect
 * every node type, channel reducer and edge condition it names, with the path of the naming
 * member. pinned_executables reads the "x-executables" identities and checks that they cover each
 * distinct kind and name the walk finds. changed_executable compares each identity's registration
 * recorded in the snapshot with what the process-wide registry of that kind reports now.
 * effectful_nodes reuses the walk and the snapshot's manifests to list nodes whose pinned type is
 * not strict or declares effects.
 */
#include "executable_check.hpp"

#include <algorithm>
#include <stdexcept>

#include "canonical_record.hpp"
#include "vantorel/graph/registry.hpp"

namespace vantorel::program::detail {

namespace {

// Asks the registry matching the identity's kind for the name's current registration; a kind
// outside the switch yields 0.
std::uint64_t current_registration(const ExecutableIdentity& identity) {
  switch (identity.kind) {
    case ExecutableKind::Node: return graph::NodeFactory::instance().registration(identity.name);
    case ExecutableKind::Reducer:
      return graph::ReducerRegistry::instance().registration(identity.name);
    case ExecutableKind::Condition:
      return graph::ConditionRegistry::instance().registration(identity.name);
  }
  return 0;
}

// A missing or non-string member gives an empty name, which callers treat as naming nothing.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object `key` of `object`, or an empty one.
const json& object_member(const json& object, const char* key) {
  // Static so the returned reference stays valid after the call.
  static const json empty = json::object();
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

// `at` and the member `key`, as the authoring prelude writes paths.
std::string member(const std::string& at, const std::string& key) {
  // A key is written bare only if it is an identifier: a letter or underscore first, with digits
  // allowed after it. So "a" gives "$.a", while "2x" and "my log" are bracketed.
  bool identifier = !key.empty();
  for (std::size_t i = 0; identifier && i < key.size(); ++i) {
    const char c = key[i];
    identifier = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (i > 0 && c >= '0' && c <= '9');
  }
  if (identifier) return at + "." + key;
  // The replace handler keeps invalid UTF-8 in a key from throwing while the quoted form is built.
  return at + "[" + json(key).dump(-1, ' ', false, json::error_handler_t::replace) + "]";
}

// Calls `visit(definition, path)` for the definition and each of its subgraphs, at every depth.
template <typename Visit>
void each_definition(const json& definition, const std::string& at, const Visit& visit) {
  // A non-object entry is skipped, and so is anything nested under it.
  if (!definition.is_object()) return;
  visit(definition, at);
  const std::string subgraphs = member(at, "subgraphs");
  for (const auto& [name, sub] : object_member(definition, "subgraphs").items()) {
    each_definition(sub, member(subgraphs, name), visit);
  }
}

// The names of one kind the definition uses, each once.
std::vector<std::pair<ExecutableKind, std::string>> named(const json& definition) {
  std::vector<std::pair<ExecutableKind, std::string>> out;
  for (auto& reference : executable_references(definition)) {
    std::pair<ExecutableKind, std::string> item{reference.kind, std::move(reference.name)};
    // Duplicates are dropped by kind and name together, so a type used by ten nodes is checked
    // once; the linear search is quadratic in the number of distinct names.
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::vector<ExecutableReference> executable_references(const json& definition) {
  std::vector<ExecutableReference> out;
  each_definition(definition, "$", [&](const json& def, const std::string& at) {
    auto add = [&](ExecutableKind kind, const json& holder, const char* key, std::string path) {
      std::string name = text_of(holder, key);
      // Empty names add nothing, so a node without a "type" is not reported.
      if (!name.empty()) out.push_back({kind, std::move(name), member(path, key)});
    };
    const std::string nodes = member(at, "nodes"), channels = member(at, "channels");
    for (const auto& [name, node] : object_member(def, "nodes").items()) {
      if (node.is_object()) add(ExecutableKind::Node, node, "type", member(nodes, name));
    }
    for (const auto& [name, channel] : object_member(def, "channels").items()) {
      if (channel.is_object()) {
        add(ExecutableKind::Reducer, channel, "reducer", member(channels, name));
      }
    }
    auto edges = def.find("conditional_edges");
    if (edges != def.end() && edges->is_array()) {
      const std::string list = member(at, "conditional_edges");
      // Edges are addressed by position, e.g. "$.conditional_edges[2].condition".
      for (std::size_t i = 0; i < edges->size(); ++i) {
        const json& edge = (*edges)[i];
        if (edge.is_object()) {
          add(ExecutableKind::Condition, edge, "condition", list + "[" + std::to_string(i) + "]");
        }
      }
    }
  });
  return out;
}

std::vector<ExecutableIdentity> pinned_executables(const json& definition) {
  auto it = definition.find("x-executables");
  if (it == definition.end() || !it->is_array()) {
    throw std::invalid_argument("the sealed definition has no list of pinned executables");
  }
  std::vector<ExecutableIdentity> pinned;
  for (const json& item : *it) pinned.push_back(identity_from_json(item));
  // Coverage needs the same kind as well as the same name: a reducer pin does not cover a node
  // type of that name.
  for (const auto& [kind, name] : named(definition)) {
    bool covered = std::any_of(pinned.begin(), pinned.end(), [&](const auto& identity) {
      return identity.kind == kind && identity.name == name;
    });
    if (!covered) {
      throw std::invalid_argument("the sealed definition uses " + std::string(to_string(kind)) +
                                  " '" + name + "', which none of its pinned executables names");
    }
  }
  return pinned;
}

std::optional<ExecutableIdentity> changed_executable(
    const RegistrySnapshot& registry, const std::vector<ExecutableIdentity>& identities) {
  for (const auto& identity : identities) {
    const RegistrySnapshot::Entry* entry = registry.entry(identity);
    // Identities with no snapshot entry, or a recorded registration of 0, are never compared and
    // never count as changed.
    if (entry && entry->registration != 0 &&
        current_registration(identity) != entry->registration) {
      return identity;
    }
  }
  return std::nullopt;
}

std::string changed_message(const ExecutableIdentity& identity) {
  return std::string(to_string(identity.kind)) + " '" + identity.name + "' " +
         identity.semantic_version + " (digest " + identity.implementation_digest +
         ") has been registered again since the program registry was built, so the code that "
         "would run is not the code the digest names; build a new registry with a new digest "
         "for it, then compile and admit the program again";
}

std::vector<std::string> effectful_nodes(const RegistrySnapshot& registry, const json& definition) {
  std::vector<ExecutableIdentity> pinned;
  try {
    pinned = pinned_executables(definition);
  } catch (const std::invalid_argument&) {
    return {};
  }
  std::vector<std::string> out;
  each_definition(definition, "$", [&](const json& def, const std::string&) {
    for (const auto& [name, node] : object_member(def, "nodes").items()) {
      if (!node.is_object()) continue;
      const std::string type = text_of(node, "type");
      // Names are node keys within their own definition, not paths, so the same key in two
      // subgraphs appears twice; a type pinned more than once adds the name once per matching
      // effectful entry.
      for (const auto& identity : pinned) {
        if (identity.kind != ExecutableKind::Node || identity.name != type) continue;
        const RegistrySnapshot::Entry* entry = registry.entry(identity);
        // A node counts as effectful when its guarantee is weaker than Strict or it declares any
        // effect.
        if (entry && (entry->manifest.execution_guarantee != ExecutionGuarantee::Strict ||
                      !entry->manifest.declared_effects.empty())) {
          out.push_back(name);
        }
      }
    }
  });
  return out;
}

}  // namespace vantorel::program::detail
