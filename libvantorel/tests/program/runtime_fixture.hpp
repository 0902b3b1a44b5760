/*
 * RuntimeHost builds, in dependency order, an admission profile allowing each executable identity
 * of the registry, a policy for owner scope "owner" over that profile, a catalog sharing the
 * registry, and a runtime over that catalog. compile and admit then take a test from JavaScript
 * text to an admitted version, always under this owner, profile and policy.
 */
#pragma once
// A program runtime over in-memory stores that admits any program of the given registry for the
// owner "owner", shared by the program runtime tests.

#include <memory>
#include <optional>
#include <string>

#include "program_fixture.hpp"
#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"
#include "vantorel/program/runtime.hpp"

namespace vantorel::program::testing {

struct RuntimeHost {
  explicit RuntimeHost(RegistrySnapshot snapshot) : registry(std::move(snapshot)) {
    AdmissionProfileBuilder profile_builder;
    profile_builder.id("p").semantic_version("1").registry(registry)
        .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged)
        .allow_source_kind(SourceKind::JavaScript);
    for (const auto& identity : registry.identities()) profile_builder.allow_executable(identity);
    profile = std::move(profile_builder).build();
    PolicySnapshotBuilder policy_builder;
    // The policy embeds the built profile, so the profile must be finished first.
    policy_builder.id("policy").semantic_version("1").owner_scope("owner").admission_profile(*profile)
        .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged);
    policy = std::move(policy_builder).build();
    catalog = std::make_shared<ProgramCatalog>(CatalogConfig{
        std::make_shared<InMemoryProgramStore>(), registry, std::make_shared<EngineGenerationCache>(),
        "test", {}, 1, {}, ""});
    transitions = std::make_shared<InMemoryProgramTransitionStore>();
    runtime = std::make_unique<ProgramRuntime>(RuntimeConfig{
        catalog, std::make_shared<graph::InMemoryCheckpointStore>(), {}, transitions, 2, {}, {},
        {}, {}, {}, {}});
  }

  ProgramBundle compile(const std::string& text) {
    return ProgramCompiler(registry, test_config()).compile(js(text));
  }
  ProgramVersion admit(const std::string& text) { return admit(compile(text)); }
  ProgramVersion admit(const ProgramBundle& bundle) {
    return catalog->admit(bundle, ProgramAdmission{"owner", *profile, *policy, {}});
  }

  RegistrySnapshot registry;
  // Optional so they can be filled after their builders run; the constructor always sets both,
  // which admit relies on when it dereferences them.
  std::optional<AdmissionProfile> profile;
  std::optional<PolicySnapshot> policy;
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<InMemoryProgramTransitionStore> transitions;
  // A unique_ptr lets a test destroy the runtime alone while the catalog and stores live on
  // through their shared pointers.
  std::unique_ptr<ProgramRuntime> runtime;
};

}  // namespace vantorel::program::testing
