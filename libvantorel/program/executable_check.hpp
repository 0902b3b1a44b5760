#pragma once
// What a sealed graph definition names, and whether each name still means, in the process-wide
// registries the graph engine builds from, what the registry snapshot sealed. Internal to the
// program library.

#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/program/registry_snapshot.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program::detail {

// One executable a definition names: its kind, its name, and the JSON path of the member that
// names it, written as programs write them ("$.nodes.a.type", "$.channels[\"my log\"].reducer",
// "$.subgraphs.inner.nodes.b.type").
struct ExecutableReference {
  ExecutableKind kind = ExecutableKind::Node;
  std::string name;
  std::string path;
};

// Every executable `definition` names, in its subgraphs at every depth too.
std::vector<ExecutableReference> executable_references(const json& definition);

// The identities a sealed definition pinned ("x-executables"). Throws std::invalid_argument
// when the annotation is missing or malformed, or when the definition names a node type,
// reducer or condition, at any depth of its subgraphs, that no pinned identity of that kind and
// name covers.
std::vector<ExecutableIdentity> pinned_executables(const json& definition);

// The first of `identities` whose process-wide registration is no longer the one `registry`
// took it from: the name has been registered again since, with code the digest does not
// describe.
std::optional<ExecutableIdentity> changed_executable(
    const RegistrySnapshot& registry, const std::vector<ExecutableIdentity>& identities);

// "node type 'x' 1.0.0 (digest sha256:...) has been registered again ..." with what to do.
std::string changed_message(const ExecutableIdentity& identity);

// Names of the definition's nodes, in its subgraphs too, whose type declares effects or vouches
// for less than a strict replay: what a run cannot take back or safely do twice.
std::vector<std::string> effectful_nodes(const RegistrySnapshot& registry, const json& definition);

}  // namespace vantorel::program::detail
