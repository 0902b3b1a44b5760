#pragma once
// What the compiler makes of a program source: the source itself, the sealed graph definitions
// it built, the executables it names, and the compiler's diagnostics (warnings; errors never
// reach a bundle). Bundles, versions and results are values with one canonical text each:
// {"format": "vantorel.program.<kind>/1", "id": "sha256:<content hash>", ...} written by the
// canonical JSON writer. parse() accepts exactly that text and recomputes every hash and id.

#include <string>
#include <string_view>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/program/source.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program {

// A graph definition in the topology format, sealed under its content hash.
struct SealedCoreDefinition {
  std::string name;
  std::string definition_hash;  // "sha256:" and the SHA-256 of the canonical definition
  json definition;
};

// Which compiler and script runtime produced a bundle.
struct CompilerIdentity {
  std::string build_id;
  std::string engine_digest;
  std::string runtime_configuration;
  std::string sealing_scheme;
  std::string config_version;
};

class ProgramBundle {
 public:
  // Assembles a bundle and computes its hashes and id. Throws std::invalid_argument for two
  // sealed definitions of one name.
  ProgramBundle(ProgramSource source, std::string registry_fingerprint, CompilerIdentity compiler,
                ExecutionGuarantee execution_guarantee, std::vector<ExecutableIdentity> executables,
                std::vector<SealedCoreDefinition> sealed_core_definitions,
                std::vector<ProgramDiagnostic> diagnostics);

  // Throws std::invalid_argument for text that is not a canonical bundle text or whose hashes
  // or id do not match its content.
  static ProgramBundle parse(std::string_view text);
  static ProgramBundle from_record(const json& record);

  const std::string& id() const noexcept { return id_; }
  SourceKind source_kind() const noexcept { return source_.kind(); }
  const std::string& source_hash() const noexcept { return source_.source_hash(); }
  ExecutionGuarantee execution_guarantee() const noexcept { return execution_guarantee_; }
  const std::vector<SealedCoreDefinition>& sealed_core_definitions() const noexcept {
    return sealed_;
  }
  const std::vector<ProgramDiagnostic>& diagnostics() const noexcept { return diagnostics_; }
  const ProgramSource& source() const noexcept { return source_; }
  const std::string& registry_fingerprint() const noexcept { return registry_fingerprint_; }
  const CompilerIdentity& compiler() const noexcept { return compiler_; }
  const std::vector<ExecutableIdentity>& executables() const noexcept { return executables_; }

  std::string serialize_canonical() const;
  json to_record() const;

 private:
  ProgramSource source_;
  std::string registry_fingerprint_;
  CompilerIdentity compiler_;
  ExecutionGuarantee execution_guarantee_;
  std::vector<ExecutableIdentity> executables_;
  std::vector<SealedCoreDefinition> sealed_;
  std::vector<ProgramDiagnostic> diagnostics_;
  std::string id_;
};

}  // namespace vantorel::program
