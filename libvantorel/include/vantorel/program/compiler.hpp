#pragma once
// The JavaScript program compiler. compile() evaluates the program's top level in a fresh
// QuickJS sandbox (no module loader, no host objects, no file or network access; heap, stack,
// operation and time limits that program code cannot catch), checks every executable the sealed
// graphs name against the registry snapshot and every graph against the topology format, and
// returns the bundle.
//
// A compiler is immutable after construction; compile() may be called from several threads at
// once, each call using its own sandbox. Like validate(), compile() builds each sealed graph's
// nodes once through the registered node factories to check the graph, on the calling thread,
// and drops them before it returns.

#include <atomic>
#include <cstdint>
#include <string>

#include "vantorel/program/bundle.hpp"
#include "vantorel/program/registry_snapshot.hpp"
#include "vantorel/program/source.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program {

// The digest of this engine build with its script runtime: "sha256:" and 64 hex digits.
const std::string& engine_digest();

// The script runtime's fixed configuration, part of every bundle's compiler identity.
inline constexpr const char* kRuntimeConfiguration =
    "CONFIG_VERSION=2026-06-04;QUICKJS_LIBC=disabled;STD_OS=disabled;DYNAMIC_MODULES=disabled";

// Sandbox ceilings. A ceiling of 0 falls back to the engine's default for it; a budget given to
// compile() can only lower them.
struct ProgramCompilerConfig {
  std::string compiler_build_id;
  std::uint64_t max_heap_bytes = 33554432;
  std::uint64_t max_stack_bytes = 524288;
  std::uint64_t max_operations = 1000000;  // counted in interpreter ticks (calls, loop turns)
  std::uint64_t max_wall_time_ms = 60000;
  std::uint64_t max_source_bytes = 16777216;
  std::string config_version = "2026-06-04";
  std::string engine_digest;
  std::string runtime_configuration = kRuntimeConfiguration;
  std::string sealing_scheme = "sealed-v1";
  std::uint32_t program_schema_version = 1;
  std::uint32_t bundle_format_version = 1;
};

class ProgramCompiler {
 public:
  ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config);

  // Throws ProgramCompileError with every diagnostic for a program that does not compile.
  ProgramBundle compile(const ProgramSource& source) const;
  ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const;
  // As above; once `cancelled` (when given) reads true, from any thread, the program's top level
  // ends at its next check and the compile fails with P2. `cancelled` must outlive the call.
  ProgramBundle compile(const ProgramSource& source, const RunBudget& budget,
                        const std::atomic<bool>* cancelled) const;

  const RegistrySnapshot& registry() const noexcept { return registry_; }
  const ProgramCompilerConfig& config() const noexcept { return config_; }

 private:
  RegistrySnapshot registry_;
  ProgramCompilerConfig config_;
};

// The JavaScript authoring vocabulary (graph builder and run-time commands) as JSON.
json javascript_authoring_capability_manifest();

}  // namespace vantorel::program
