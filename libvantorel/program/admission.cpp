/*
 * Defines immutable admission profiles and policy snapshots and the builders that assemble them.
 * Each builder fills a uniquely owned State through chained setters; build(), callable only on an
 * rvalue builder, checks the required fields and moves that State into a shared_ptr to const, so
 * copies of a built object share one read-only state. A policy snapshot embeds an admission
 * profile, and the allow-lists are answered by set lookups, or by a linear search for executables.
 */
#include "vantorel/program/admission.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace vantorel::program {

// Defaults apply to whatever the builder leaves unset: Enforce mode, schema version 1, Strict
// guarantee, and empty allow-lists that admit nothing.
struct AdmissionProfile::State {
  std::string id;
  std::string semantic_version;
  RegistrySnapshot registry;
  AdmissionMode mode = AdmissionMode::Enforce;
  std::uint32_t max_program_schema_version = 1;
  ExecutionGuarantee minimum_execution_guarantee = ExecutionGuarantee::Strict;
  // Sets make repeated allow calls collapse into one entry.
  std::set<SourceKind> source_kinds;
  std::set<EffectMode> effect_modes;
  // A vector keeps duplicates, and allows() searches it in order with operator==.
  std::vector<ExecutableIdentity> executables;
};

AdmissionProfile::AdmissionProfile(std::shared_ptr<const State> state) : state_(std::move(state)) {}
const std::string& AdmissionProfile::id() const { return state_->id; }
const std::string& AdmissionProfile::semantic_version() const { return state_->semantic_version; }
const RegistrySnapshot& AdmissionProfile::registry() const { return state_->registry; }
AdmissionMode AdmissionProfile::mode() const { return state_->mode; }
std::uint32_t AdmissionProfile::max_program_schema_version() const {
  return state_->max_program_schema_version;
}
ExecutionGuarantee AdmissionProfile::minimum_execution_guarantee() const {
  return state_->minimum_execution_guarantee;
}
// An empty set answers false for every kind.
bool AdmissionProfile::allows(SourceKind kind) const { return state_->source_kinds.count(kind) != 0; }
bool AdmissionProfile::allows(EffectMode mode) const { return state_->effect_modes.count(mode) != 0; }
// The cost grows with the number of allowed executables.
bool AdmissionProfile::allows(const ExecutableIdentity& identity) const {
  const auto& list = state_->executables;
  return std::find(list.begin(), list.end(), identity) != list.end();
}

// The builder starts from State's defaults.
AdmissionProfileBuilder::AdmissionProfileBuilder() : state_(std::make_unique<AdmissionProfile::State>()) {}
AdmissionProfileBuilder::~AdmissionProfileBuilder() = default;
AdmissionProfileBuilder& AdmissionProfileBuilder::id(std::string value) {
  state_->id = std::move(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::semantic_version(std::string value) {
  state_->semantic_version = std::move(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::registry(RegistrySnapshot value) {
  state_->registry = std::move(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::mode(AdmissionMode value) {
  state_->mode = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::max_program_schema_version(std::uint32_t value) {
  state_->max_program_schema_version = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::minimum_execution_guarantee(ExecutionGuarantee value) {
  state_->minimum_execution_guarantee = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_source_kind(SourceKind value) {
  state_->source_kinds.insert(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_effect_mode(EffectMode value) {
  state_->effect_modes.insert(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_executable(ExecutableIdentity value) {
  state_->executables.push_back(std::move(value));
  return *this;
}
// Must be called on an rvalue, e.g. std::move(builder).build(); state_ is moved out, so the
// builder holds no state afterwards.
AdmissionProfile AdmissionProfileBuilder::build() && {
  // Only the id and the semantic version are required; every other field keeps its default when
  // unset.
  if (state_->id.empty() || state_->semantic_version.empty()) {
    throw std::invalid_argument("vantorel: an admission profile needs an id and a semantic version");
  }
  return AdmissionProfile(std::shared_ptr<const AdmissionProfile::State>(std::move(state_)));
}

struct PolicySnapshot::State {
  std::string id;
  std::string semantic_version;
  std::string owner_scope;
  // Optional only while building: build() refuses a snapshot without a profile.
  std::optional<AdmissionProfile> profile;
  // A default-constructed BudgetLimits unless budget_ceiling is called.
  BudgetLimits ceiling;
  ExecutionGuarantee minimum_execution_guarantee = ExecutionGuarantee::Strict;
  std::set<std::string> capabilities;
  std::set<std::string> effects;
};

PolicySnapshot::PolicySnapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}
const std::string& PolicySnapshot::id() const { return state_->id; }
const std::string& PolicySnapshot::semantic_version() const { return state_->semantic_version; }
const std::string& PolicySnapshot::owner_scope() const { return state_->owner_scope; }
// Every built snapshot has a profile, since build() throws without one.
const AdmissionProfile& PolicySnapshot::admission_profile() const { return *state_->profile; }
const BudgetLimits& PolicySnapshot::budget_ceiling() const { return state_->ceiling; }
ExecutionGuarantee PolicySnapshot::minimum_execution_guarantee() const {
  return state_->minimum_execution_guarantee;
}
bool PolicySnapshot::allows_capability(const std::string& capability) const {
  return state_->capabilities.count(capability) != 0;
}
bool PolicySnapshot::allows_effect(const std::string& effect) const {
  return state_->effects.count(effect) != 0;
}

PolicySnapshotBuilder::PolicySnapshotBuilder() : state_(std::make_unique<PolicySnapshot::State>()) {}
PolicySnapshotBuilder::~PolicySnapshotBuilder() = default;
PolicySnapshotBuilder& PolicySnapshotBuilder::id(std::string value) {
  state_->id = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::semantic_version(std::string value) {
  state_->semantic_version = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::owner_scope(std::string value) {
  state_->owner_scope = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::admission_profile(AdmissionProfile value) {
  state_->profile = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::budget_ceiling(BudgetLimits value) {
  state_->ceiling = value;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::minimum_execution_guarantee(ExecutionGuarantee value) {
  state_->minimum_execution_guarantee = value;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_capability(std::string value) {
  state_->capabilities.insert(std::move(value));
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_effect(std::string value) {
  state_->effects.insert(std::move(value));
  return *this;
}
PolicySnapshot PolicySnapshotBuilder::build() && {
  // Unlike a profile, a snapshot does not require a semantic version; it needs an owner scope and
  // a profile instead.
  if (state_->id.empty() || state_->owner_scope.empty() || !state_->profile) {
    throw std::invalid_argument(
        "vantorel: a policy snapshot needs an id, an owner scope and an admission profile");
  }
  return PolicySnapshot(std::shared_ptr<const PolicySnapshot::State>(std::move(state_)));
}

}  // namespace vantorel::program
