/*
 * Keeps admitted program versions, caches built graph engines by definition hash, and decides
 * whether a program bundle is admitted under an admission profile and a policy.
 * ProgramCatalog::admit gathers every reason a bundle falls short rather than stopping at the
 * first one. It throws all of them together only when the profile's mode is Enforce; otherwise it
 * builds a ProgramVersion, records the policy by id, writes the version to the configured store
 * and calls on_admitted. The store and the engine cache each lock their own mutex, and the
 * catalog's mutex guards only its policy map.
 */
#include "vantorel/program/catalog.hpp"

#include <algorithm>
#include <stdexcept>

#include "executable_check.hpp"
#include "vantorel/program/compiler.hpp"

namespace vantorel::program {

void InMemoryProgramStore::put(const ProgramVersion& version) {
  std::lock_guard lock(mutex_);
  // Versions are keyed by (ownership scope, id), so the same id under two scopes is kept as two
  // entries. Putting the same pair again replaces the earlier version.
  versions_.insert_or_assign({version.ownership_scope(), version.id()}, version);
}

std::optional<ProgramVersion> InMemoryProgramStore::get(const std::string& owner_scope,
                                                        const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = versions_.find({owner_scope, id});
  if (it == versions_.end()) return std::nullopt;
  // Returns a copy, so callers hold nothing that a later put could change under them.
  return it->second;
}

std::size_t InMemoryProgramStore::size(const std::string& owner_scope) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Counts by scanning every entry of every scope.
  for (const auto& entry : versions_) count += entry.first.first == owner_scope ? 1 : 0;
  return count;
}

std::shared_ptr<graph::GraphEngine> EngineGenerationCache::get(const std::string& definition_hash,
                                                               const Make& make) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = engines_.find(definition_hash); it != engines_.end()) return it->second;
  }
  // Compiled outside the lock: node factories may take other locks (the GIL).
  std::shared_ptr<graph::GraphEngine> engine = make();
  // Two threads that miss on the same hash may both build an engine. try_emplace keeps whichever
  // is inserted first, both callers get that one, and the other engine is dropped.
  std::lock_guard lock(mutex_);
  return engines_.try_emplace(definition_hash, std::move(engine)).first->second;
}

std::size_t EngineGenerationCache::size() const {
  std::lock_guard lock(mutex_);
  return engines_.size();
}

ProgramCatalog::ProgramCatalog(CatalogConfig config) : config_(std::move(config)) {
  // Checked once here, so find and admit can dereference the store without a check.
  if (!config_.store) throw std::invalid_argument("vantorel: a program catalog needs a program store");
}

ProgramVersion ProgramCatalog::admit(const ProgramBundle& bundle, const ProgramAdmission& admission) {
  const AdmissionProfile& profile = admission.profile;
  const PolicySnapshot& policy = admission.policy;
  std::vector<std::string> reasons;
  // This local refuse only records a reason, unlike detail::refuse, which throws; that is how
  // every problem ends up in one message.
  auto refuse = [&](std::string reason) { reasons.push_back(std::move(reason)); };

  if (admission.owner_scope.empty()) refuse("the owner scope is empty");
  if (policy.owner_scope() != admission.owner_scope) {
    refuse("the policy belongs to owner scope '" + policy.owner_scope() + "', not '" +
           admission.owner_scope + "'");
  }
  if (policy.admission_profile().id() != profile.id()) {
    refuse("the policy is made for admission profile '" + policy.admission_profile().id() + "'");
  }
  if (bundle.registry_fingerprint() != profile.registry().fingerprint()) {
    refuse("the bundle was compiled against registry " + bundle.registry_fingerprint() +
           ", but the profile admits registry " + profile.registry().fingerprint() +
           "; compile it with this host's compiler");
  }
  if (bundle.compiler().engine_digest != engine_digest()) {
    refuse("the bundle was compiled by engine " + bundle.compiler().engine_digest +
           ", not by this engine (" + engine_digest() + ")");
  }
  if (!profile.allows(bundle.source_kind())) {
    refuse("source kind '" + std::string(to_string(bundle.source_kind())) + "' is not admitted");
  }
  // A larger ExecutionGuarantee is weaker: the running "weakest" below starts at Strict and is
  // raised with max. So a bundle value above either minimum falls short of it.
  for (ExecutionGuarantee minimum :
       {profile.minimum_execution_guarantee(), policy.minimum_execution_guarantee()}) {
    if (bundle.execution_guarantee() > minimum) {
      refuse("the bundle's execution guarantee '" +
             std::string(to_string(bundle.execution_guarantee())) +
             "' is weaker than the required '" + std::string(to_string(minimum)) + "'");
    }
  }
  // What the sealed graphs name is checked afresh, not taken from the bundle's own list: a
  // bundle parsed from text or assembled by hand is held to what it would really run.
  ExecutionGuarantee weakest = ExecutionGuarantee::Strict;
  const auto& listed = bundle.executables();
  for (const auto& sealed : bundle.sealed_core_definitions()) {
    std::vector<ExecutableIdentity> pinned;
    try {
      pinned = detail::pinned_executables(sealed.definition);
    } catch (const std::invalid_argument& error) {
      // A graph whose pinned list cannot be read is reported and skipped, so its executables are
      // not compared with the bundle's list.
      refuse("graph '" + sealed.name + "': " + error.what());
      continue;
    }
    for (const auto& identity : pinned) {
      if (std::find(listed.begin(), listed.end(), identity) == listed.end()) {
        refuse("graph '" + sealed.name + "' runs " + std::string(to_string(identity.kind)) + " '" +
               identity.name + "' " + identity.semantic_version +
               ", which the bundle's list of executables leaves out");
      }
    }
  }
  for (const auto& identity : listed) {
    std::string what = std::string(to_string(identity.kind)) + " '" + identity.name + "' " +
                       identity.semantic_version;
    if (!profile.allows(identity)) {
      refuse(what + " is not an admitted executable");
      // Executables that are not admitted or are not in the registry skip the capability and
      // effect checks, since they have no manifest to check.
      continue;
    }
    const RegistrySnapshot::Entry* entry = profile.registry().entry(identity);
    if (!entry) {
      refuse(what + " is not in the profile's registry");
      continue;
    }
    // For example, if one executable gives Strict and another something weaker, weakest becomes
    // the weaker one. The bundle's claim must then be no stronger than that.
    weakest = std::max(weakest, entry->manifest.execution_guarantee);
    for (const auto& capability : entry->manifest.required_capabilities) {
      if (!policy.allows_capability(capability)) {
        refuse(what + " needs capability '" + capability + "', which the policy does not grant");
      }
    }
    for (const auto& effect : entry->manifest.declared_effects) {
      if (!policy.allows_effect(effect)) {
        refuse(what + " declares effect '" + effect + "', which the policy does not allow");
      }
    }
  }
  if (bundle.execution_guarantee() < weakest) {
    refuse("the bundle claims execution guarantee '" +
           std::string(to_string(bundle.execution_guarantee())) + "', but its executables give '" +
           std::string(to_string(weakest)) + "'");
  }
  if (auto changed = detail::changed_executable(profile.registry(), listed)) {
    refuse(detail::changed_message(*changed));
  }
  // In any other mode, reasons are gathered but the bundle is admitted regardless, and the reasons
  // are not kept.
  if (!reasons.empty() && profile.mode() == AdmissionMode::Enforce) {
    std::string text = "vantorel: program bundle " + bundle.id() + " is not admitted:";
    for (const auto& reason : reasons) text += "\n  " + reason;
    throw ProgramAdmissionError(text);
  }

  ProgramVersion version(bundle, admission.owner_scope, profile.id(), policy.id());
  {
    std::lock_guard lock(mutex_);
    // A later admission that brings a policy with the same id replaces the stored snapshot.
    policies_.insert_or_assign(policy.id(), policy);
  }
  config_.store->put(version);
  // The hook runs after the store write and outside the catalog's mutex.
  if (config_.on_admitted) config_.on_admitted(version);
  return version;
}

std::optional<ProgramVersion> ProgramCatalog::find(const std::string& owner_scope,
                                                   const std::string& id) const {
  // Lookup goes straight to the store; the policy map plays no part.
  return config_.store->get(owner_scope, id);
}

}  // namespace vantorel::program

namespace vantorel::program {

std::optional<PolicySnapshot> ProgramCatalog::policy(const std::string& policy_id) const {
  std::lock_guard lock(mutex_);
  // Only policies that came with an earlier admit on this catalog are known; the store does not
  // keep them.
  auto it = policies_.find(policy_id);
  if (it == policies_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantorel::program
