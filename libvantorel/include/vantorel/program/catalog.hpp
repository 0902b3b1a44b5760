#pragma once
// The catalog admits compiled bundles as program versions of an owner scope and keeps them in
// a program store. Both are safe for concurrent use from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "vantorel/graph/engine.hpp"
#include "vantorel/program/admission.hpp"
#include "vantorel/program/bundle.hpp"
#include "vantorel/program/version.hpp"

namespace vantorel::program {

// Thrown by ProgramCatalog::admit for a bundle the profile or policy does not let in; what()
// names every reason.
class ProgramAdmissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Admitted versions by owner scope and id. Never hands one owner scope's version to another.
class InMemoryProgramStore {
 public:
  void put(const ProgramVersion& version);
  std::optional<ProgramVersion> get(const std::string& owner_scope, const std::string& id) const;
  std::size_t size(const std::string& owner_scope) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ProgramVersion> versions_;  // guarded by mutex_
};

// Compiled engines of sealed graph definitions, shared by the runs of a catalog, keyed by
// definition hash: a definition is compiled once however many runs use it.
class EngineGenerationCache {
 public:
  using Make = std::function<std::shared_ptr<graph::GraphEngine>()>;
  // The engine kept under `definition_hash`, made by `make` (outside the lock) on first use.
  std::shared_ptr<graph::GraphEngine> get(const std::string& definition_hash, const Make& make);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<graph::GraphEngine>> engines_;  // guarded by mutex_
};

struct CatalogConfig {
  std::shared_ptr<InMemoryProgramStore> store;
  RegistrySnapshot registry;
  std::shared_ptr<EngineGenerationCache> engine_cache;
  std::string compiler_build_id;
  std::function<void(const ProgramVersion&)> on_admitted;  // may be empty
  std::uint64_t generation = 1;
  std::shared_ptr<void> reserved;
  std::string label;
};

class ProgramCatalog {
 public:
  // Throws std::invalid_argument without a store.
  explicit ProgramCatalog(CatalogConfig config);

  // Checks `bundle` against the admission's profile and policy and stores the version. Throws
  // ProgramAdmissionError naming every reason it is refused; nothing is stored then.
  ProgramVersion admit(const ProgramBundle& bundle, const ProgramAdmission& admission);

  std::optional<ProgramVersion> find(const std::string& owner_scope, const std::string& id) const;
  // The policy a version was admitted under (its budget ceiling bounds the version's runs).
  std::optional<PolicySnapshot> policy(const std::string& policy_id) const;
  const CatalogConfig& config() const noexcept { return config_; }

 private:
  CatalogConfig config_;
  mutable std::mutex mutex_;
  std::map<std::string, PolicySnapshot> policies_;  // guarded by mutex_
};

}  // namespace vantorel::program
