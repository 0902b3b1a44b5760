/*
 * Assembles nodes, reducers and conditions into an immutable, ordered registry with a canonical
 * manifest and a fingerprint. The builder checks each manifest as it is added. build() sorts the
 * entries by kind, name and semantic version, refuses duplicates, renders the manifest as
 * canonical JSON and hashes it with sha256_tag. The resulting State is held through a pointer to
 * const, so every query reads sorted entries that never change. Lookups are linear scans that rely
 * on this order: names() drops repeats by comparing neighbours, and find() takes the first
 * version.
 */
#include "vantorel/program/registry_snapshot.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "canonical_record.hpp"

namespace vantorel::program {

struct RegistrySnapshot::State {
  std::vector<Entry> entries;  // ordered by kind, name, semantic version
  // Set once in build() to canonical_json(manifest_json(entries)); fingerprint is its sha256_tag.
  std::string canonical;
  std::string fingerprint;
};

namespace {

auto order_key(const ExecutableManifest& m) {
  // Compares kind first, then name, then the semantic version as text, so version "10.0.0" sorts
  // before "9.0.0".
  return std::tie(m.kind, m.name, m.semantic_version);
}

void check_manifest(const ExecutableManifest& manifest, ExecutableKind kind, bool has_function) {
  std::string what = std::string(to_string(kind)) + " '" + manifest.name + "'";
  auto refuse = [&](const std::string& problem) {
    throw std::invalid_argument("vantorel: cannot add " + what + " to the program registry: " +
                                problem);
  };
  // Each refuse throws, so only the first failing check, in this order, is reported.
  if (manifest.kind != kind) refuse("its manifest is of kind " + std::string(to_string(manifest.kind)));
  if (manifest.name.empty()) refuse("the name is empty");
  if (manifest.semantic_version.empty()) refuse("the semantic version is empty");
  if (manifest.implementation_digest.empty()) refuse("the implementation digest is empty");
  if (!has_function) refuse("its function is empty");
}

json entry_json(const RegistrySnapshot::Entry& e) {
  const ExecutableManifest& m = e.manifest;
  json children = json::array();
  for (const auto& child : m.child_identities) children.push_back(detail::to_json(child));
  // Only manifest data, schemas, effects and specs go into the record; the function objects and
  // the registration number do not, so they have no effect on the canonical text or the
  // fingerprint.
  json out = detail::to_json(m.identity());
  out["provenance"] = m.provenance;
  out["required_capabilities"] = m.required_capabilities;
  out["declared_effects"] = m.declared_effects;
  out["child_identities"] = std::move(children);
  out["execution_guarantee"] = to_string(m.execution_guarantee);
  // Nodes add their config schema and effects, conditions add their spec (null when absent), and
  // reducers add nothing more.
  if (m.kind == ExecutableKind::Node) {
    out["config_schema"] = e.config_schema;
    out["effects"] = e.effects;
  }
  if (m.kind == ExecutableKind::Condition) {
    out["condition_spec"] = e.condition_spec ? *e.condition_spec : json();
  }
  return out;
}

json manifest_json(const std::vector<RegistrySnapshot::Entry>& entries) {
  json list = json::array();
  for (const auto& e : entries) list.push_back(entry_json(e));
  return json{{"format", "vantorel.program.registry/1"}, {"executables", std::move(list)}};
}

}  // namespace

RegistrySnapshot::RegistrySnapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}

// Builds from an empty builder, so this snapshot has no entries and the fingerprint of an empty
// executables list.
RegistrySnapshot::RegistrySnapshot() : RegistrySnapshot(RegistrySnapshotBuilder().build()) {}

const std::string& RegistrySnapshot::fingerprint() const { return state_->fingerprint; }

json RegistrySnapshot::manifest() const { return manifest_json(state_->entries); }

std::string RegistrySnapshot::serialize_canonical() const { return state_->canonical; }

std::vector<ExecutableIdentity> RegistrySnapshot::identities() const {
  std::vector<ExecutableIdentity> out;
  out.reserve(state_->entries.size());
  for (const auto& e : state_->entries) out.push_back(e.manifest.identity());
  return out;
}

std::optional<ExecutableManifest> RegistrySnapshot::find(ExecutableKind kind,
                                                         std::string_view name) const {
  auto found = versions(kind, name);
  if (found.empty()) return std::nullopt;
  // Because entries are in order, the first match is the version that sorts lowest as text.
  return found.front()->manifest;
}

std::vector<const RegistrySnapshot::Entry*> RegistrySnapshot::versions(
    ExecutableKind kind, std::string_view name) const {
  // The pointers aim into this snapshot's State and stay valid while that State lives.
  std::vector<const Entry*> out;
  for (const auto& e : state_->entries) {
    if (e.manifest.kind == kind && e.manifest.name == name) out.push_back(&e);
  }
  return out;
}

const RegistrySnapshot::Entry* RegistrySnapshot::entry(const ExecutableIdentity& identity) const {
  for (const auto& e : state_->entries) {
    // Whole identities are compared in a linear scan, and the result is null when none matches.
    if (e.manifest.identity() == identity) return &e;
  }
  return nullptr;
}

std::vector<std::string> RegistrySnapshot::names(ExecutableKind kind) const {
  std::vector<std::string> out;
  for (const auto& e : state_->entries) {
    // Entries with the same kind and name lie next to each other, so comparing with the last name
    // kept is enough to drop repeats.
    if (e.manifest.kind == kind && (out.empty() || out.back() != e.manifest.name)) {
      out.push_back(e.manifest.name);
    }
  }
  return out;
}

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_node(ExecutableManifest manifest,
                                                           graph::NodeFactory::Factory factory,
                                                           json config_schema, json effects,
                                                           ChildIdentities child_identities,
                                                           std::uint64_t registration) {
  // The check runs before anything is moved, so a refused manifest leaves both the builder and the
  // caller's arguments unused.
  check_manifest(manifest, ExecutableKind::Node, static_cast<bool>(factory));
  RegistrySnapshot::Entry entry;
  entry.manifest = std::move(manifest);
  entry.node_factory = std::move(factory);
  entry.config_schema = std::move(config_schema);
  entry.effects = std::move(effects);
  entry.child_identities = std::move(child_identities);
  // Stored with the entry, but left out of order_key and of the manifest JSON.
  entry.registration = registration;
  entries_.push_back(std::move(entry));
  return *this;
}

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_reducer(
    ExecutableManifest manifest, graph::ReducerRegistry::Reducer reducer,
    std::uint64_t registration) {
  check_manifest(manifest, ExecutableKind::Reducer, static_cast<bool>(reducer));
  RegistrySnapshot::Entry entry;
  entry.manifest = std::move(manifest);
  entry.reducer = std::move(reducer);
  entry.registration = registration;
  entries_.push_back(std::move(entry));
  return *this;
}

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_condition(
    ExecutableManifest manifest, graph::ConditionRegistry::ConfiguredCondition condition,
    std::optional<json> condition_spec, std::uint64_t registration) {
  check_manifest(manifest, ExecutableKind::Condition, static_cast<bool>(condition));
  RegistrySnapshot::Entry entry;
  entry.manifest = std::move(manifest);
  entry.condition = std::move(condition);
  entry.condition_spec = std::move(condition_spec);
  entry.registration = registration;
  entries_.push_back(std::move(entry));
  return *this;
}

RegistrySnapshot RegistrySnapshotBuilder::build() && {
  // Every check runs before anything is moved, so a refused build keeps the entries.
  std::vector<const RegistrySnapshot::Entry*> order;
  // Sorting pointers leaves entries_ in the order they were added until the build succeeds; equal
  // keys keep that order under stable_sort.
  for (const auto& e : entries_) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return order_key(a->manifest) < order_key(b->manifest);
  });
  // Equal keys sit next to each other after sorting, so one pass finds any duplicate, such as two
  // reducers 'sum' at version 1.0.0.
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order_key(order[i - 1]->manifest) == order_key(order[i]->manifest)) {
      const auto& m = order[i]->manifest;
      throw std::invalid_argument("vantorel: the program registry holds " +
                                  std::string(to_string(m.kind)) + " '" + m.name +
                                  "' version " + m.semantic_version +
                                  " twice; give each version of an executable its own "
                                  "semantic version");
    }
  }
  auto state = std::make_shared<RegistrySnapshot::State>();
  state->entries.reserve(entries_.size());
  // Entries are copied, not moved, so entries_ still holds every entry if rendering the manifest
  // throws below.
  for (const auto* e : order) state->entries.push_back(*e);
  try {
    // Any failure while rendering the manifest is rethrown as invalid_argument, keeping its text.
    state->canonical = canonical_json(manifest_json(state->entries));
  } catch (const std::exception& error) {
    throw std::invalid_argument(
        std::string("vantorel: the program registry cannot be sealed: a name, version, digest "
                    "or schema is not valid text: ") + error.what());
  }
  state->fingerprint = detail::sha256_tag(state->canonical);
  // Cleared only once the snapshot is complete.
  entries_.clear();
  return RegistrySnapshot(std::move(state));
}

}  // namespace vantorel::program
