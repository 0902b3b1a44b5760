#pragma once
// The sealed registry a program is compiled and run against: the node types, reducers and
// conditions it may name, each with a semantic version and an implementation digest.
//
// RegistrySnapshot is a small handle; copies share one immutable snapshot, so it is safe to
// read from any number of threads. RegistrySnapshotBuilder is a plain single-threaded builder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program {

// Executables a node of this type starts, given the node's config (for nodes that run others).
using ChildIdentities = std::function<std::vector<ExecutableIdentity>(const json& config)>;

class RegistrySnapshot {
 public:
  // One sealed executable with what it runs.
  struct Entry {
    ExecutableManifest manifest;
    graph::NodeFactory::Factory node_factory;             // nodes only
    json config_schema;                                   // nodes only
    json effects;                                         // nodes only
    ChildIdentities child_identities;                     // nodes only; may be empty
    graph::ReducerRegistry::Reducer reducer;              // reducers only
    graph::ConditionRegistry::ConfiguredCondition condition;  // conditions only
    std::optional<json> condition_spec;                   // conditions only
    // The serial of the process-wide registration (graph/registry.hpp) the function was taken
    // from; 0 when it was not taken from there. Runs refuse an executable whose name has been
    // registered again since, as the digest no longer says what would run.
    std::uint64_t registration = 0;
  };

  // An empty snapshot: it holds no executable.
  RegistrySnapshot();

  // "sha256:" and the SHA-256 of serialize_canonical().
  const std::string& fingerprint() const;
  // Every executable with its manifest, config schema, effects and condition spec.
  json manifest() const;
  std::string serialize_canonical() const;

  // Every identity, ordered by kind, name and semantic version.
  std::vector<ExecutableIdentity> identities() const;
  // The manifest of the first executable of that kind and name (lowest version).
  std::optional<ExecutableManifest> find(ExecutableKind kind, std::string_view name) const;
  // Every version of an executable of that kind and name, lowest version first.
  std::vector<const Entry*> versions(ExecutableKind kind, std::string_view name) const;
  // The entry of exactly that identity, or null.
  const Entry* entry(const ExecutableIdentity& identity) const;
  // Names of one kind, sorted, each once.
  std::vector<std::string> names(ExecutableKind kind) const;

 private:
  friend class RegistrySnapshotBuilder;
  struct State;
  explicit RegistrySnapshot(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

class RegistrySnapshotBuilder {
 public:
  // Each add_* refuses (std::invalid_argument, nothing added) an empty name, version or digest,
  // a manifest of another kind, and an empty function.
  // `registration`: see Entry::registration.
  RegistrySnapshotBuilder& add_node(ExecutableManifest manifest,
                                    graph::NodeFactory::Factory factory, json config_schema,
                                    json effects, ChildIdentities child_identities,
                                    std::uint64_t registration = 0);
  RegistrySnapshotBuilder& add_reducer(ExecutableManifest manifest,
                                       graph::ReducerRegistry::Reducer reducer,
                                       std::uint64_t registration = 0);
  RegistrySnapshotBuilder& add_condition(ExecutableManifest manifest,
                                         graph::ConditionRegistry::ConfiguredCondition condition,
                                         std::optional<json> condition_spec,
                                         std::uint64_t registration = 0);

  // Seals the entries. Throws std::invalid_argument when two entries share kind, name and
  // semantic version; the builder then keeps every entry, so the caller may report and retry.
  RegistrySnapshot build() &&;

  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<RegistrySnapshot::Entry> entries_;
};

}  // namespace vantorel::program
