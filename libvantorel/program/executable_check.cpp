#include "executable_check.hpp"

#include <algorithm>
#include <stdexcept>

#include "canonical_record.hpp"
#include "vantorel/graph/registry.hpp"

namespace vantorel::program::detail {

namespace {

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

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object `key` of `object`, or an empty one.
const json& object_member(const json& object, const char* key) {
  static const json empty = json::object();
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

// The names of one kind the definition uses, each once.
std::vector<std::pair<ExecutableKind, std::string>> named(const json& definition) {
  std::vector<std::pair<ExecutableKind, std::string>> out;
  auto add = [&](ExecutableKind kind, std::string name) {
    if (name.empty()) return;
    std::pair<ExecutableKind, std::string> item{kind, std::move(name)};
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  };
  for (const auto& [name, node] : object_member(definition, "nodes").items()) {
    if (node.is_object()) add(ExecutableKind::Node, text_of(node, "type"));
  }
  for (const auto& [name, channel] : object_member(definition, "channels").items()) {
    if (channel.is_object()) add(ExecutableKind::Reducer, text_of(channel, "reducer"));
  }
  for (const auto& edge : definition.value("conditional_edges", json::array())) {
    if (edge.is_object()) add(ExecutableKind::Condition, text_of(edge, "condition"));
  }
  return out;
}

}  // namespace

std::vector<ExecutableIdentity> pinned_executables(const json& definition) {
  auto it = definition.find("x-executables");
  if (it == definition.end() || !it->is_array()) {
    throw std::invalid_argument("the sealed definition has no list of pinned executables");
  }
  std::vector<ExecutableIdentity> pinned;
  for (const json& item : *it) pinned.push_back(identity_from_json(item));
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
  for (const auto& [name, node] : object_member(definition, "nodes").items()) {
    if (!node.is_object()) continue;
    const std::string type = text_of(node, "type");
    for (const auto& identity : pinned) {
      if (identity.kind != ExecutableKind::Node || identity.name != type) continue;
      const RegistrySnapshot::Entry* entry = registry.entry(identity);
      if (entry && (entry->manifest.execution_guarantee != ExecutionGuarantee::Strict ||
                    !entry->manifest.declared_effects.empty())) {
        out.push_back(name);
      }
    }
  }
  return out;
}

}  // namespace vantorel::program::detail
