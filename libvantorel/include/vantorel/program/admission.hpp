#pragma once
// What an owner scope lets into its catalog: the admission profile (which registry, source
// kinds, executables and guarantees a bundle may use) and the policy snapshot (the owner scope's
// capabilities, effects and budget ceiling over a profile).
//
// AdmissionProfile and PolicySnapshot are small handles whose copies share one immutable state;
// they are safe to read from any thread. Their builders are plain single-threaded values.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantorel/program/registry_snapshot.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program {

// Enforce refuses a bundle that breaks the profile; Audit admits it and keeps the findings.
enum class AdmissionMode : std::uint8_t { Enforce = 0, Audit = 1 };
// How the effects of a program's executables are kept: journaled for replay, or not.
enum class EffectMode : std::uint8_t { Journaled = 0, Unjournaled = 1 };

// The ceiling of every budget a run of the owner scope may ask for. 0 sets no ceiling of its own.
struct BudgetLimits {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint32_t max_concurrency = 0;
  std::uint64_t max_program_operations = 0;
  std::uint64_t max_core_steps = 0;
  std::uint32_t max_dynamic_compiles = 0;
  std::uint32_t max_child_depth = 0;
  std::uint64_t max_total_children = 0;
};

class AdmissionProfile {
 public:
  const std::string& id() const;
  const std::string& semantic_version() const;
  const RegistrySnapshot& registry() const;
  AdmissionMode mode() const;
  std::uint32_t max_program_schema_version() const;
  ExecutionGuarantee minimum_execution_guarantee() const;
  bool allows(SourceKind kind) const;
  bool allows(EffectMode mode) const;
  bool allows(const ExecutableIdentity& identity) const;

 private:
  friend class AdmissionProfileBuilder;
  struct State;
  explicit AdmissionProfile(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

class AdmissionProfileBuilder {
 public:
  AdmissionProfileBuilder();
  ~AdmissionProfileBuilder();
  AdmissionProfileBuilder& id(std::string value);
  AdmissionProfileBuilder& semantic_version(std::string value);
  AdmissionProfileBuilder& registry(RegistrySnapshot value);
  AdmissionProfileBuilder& mode(AdmissionMode value);
  AdmissionProfileBuilder& max_program_schema_version(std::uint32_t value);
  AdmissionProfileBuilder& minimum_execution_guarantee(ExecutionGuarantee value);
  AdmissionProfileBuilder& allow_source_kind(SourceKind value);
  AdmissionProfileBuilder& allow_effect_mode(EffectMode value);
  AdmissionProfileBuilder& allow_executable(ExecutableIdentity value);
  // Throws std::invalid_argument for an empty id or semantic version.
  AdmissionProfile build() &&;

 private:
  std::unique_ptr<AdmissionProfile::State> state_;
};

class PolicySnapshot {
 public:
  const std::string& id() const;
  const std::string& semantic_version() const;
  const std::string& owner_scope() const;
  const AdmissionProfile& admission_profile() const;
  const BudgetLimits& budget_ceiling() const;
  ExecutionGuarantee minimum_execution_guarantee() const;
  bool allows_capability(const std::string& capability) const;
  bool allows_effect(const std::string& effect) const;

 private:
  friend class PolicySnapshotBuilder;
  struct State;
  explicit PolicySnapshot(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

class PolicySnapshotBuilder {
 public:
  PolicySnapshotBuilder();
  ~PolicySnapshotBuilder();
  PolicySnapshotBuilder& id(std::string value);
  PolicySnapshotBuilder& semantic_version(std::string value);
  PolicySnapshotBuilder& owner_scope(std::string value);
  PolicySnapshotBuilder& admission_profile(AdmissionProfile value);
  PolicySnapshotBuilder& budget_ceiling(BudgetLimits value);
  PolicySnapshotBuilder& minimum_execution_guarantee(ExecutionGuarantee value);
  PolicySnapshotBuilder& allow_capability(std::string value);
  PolicySnapshotBuilder& allow_effect(std::string value);
  // Throws std::invalid_argument for an empty id or owner scope, or no admission profile.
  PolicySnapshot build() &&;

 private:
  std::unique_ptr<PolicySnapshot::State> state_;
};

// One request to admit a bundle: who asks, under which profile and policy, with which
// waivers (findings an Audit profile admits despite them).
struct ProgramAdmission {
  std::string owner_scope;
  AdmissionProfile profile;
  PolicySnapshot policy;
  std::vector<std::string> waivers;
};

}  // namespace vantorel::program
