#pragma once
// The small values of the program layer: enumerations, run budgets and usage, executable
// identities and manifests, diagnostics, failures, and the compile error. All are plain
// copyable values, not safe for concurrent mutation.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::program {

enum class SourceKind : std::int32_t { CanonicalJson = 0, CppBuilder = 1, JavaScript = 2 };

// How strongly the engine can vouch for what an executable does when a run is replayed:
// Strict (deterministic, effect-free), Recorded (effects journaled), Unmanaged (neither).
// Lower is stronger; a program is as weak as the weakest executable it names.
enum class ExecutionGuarantee : std::uint8_t { Strict = 0, Recorded = 1, Unmanaged = 2 };

enum class ProgramTerminalStatus : std::uint8_t {
  Completed = 0,
  Interrupted = 1,
  Cancelled = 2,
  BudgetExhausted = 3,
  TimedOut = 4,
  Failed = 5,
  AmbiguousEffect = 6,
  CheckpointIncompatible = 7,
};

enum class ExecutableKind : std::uint8_t { Node = 0, Reducer = 1, Condition = 2 };

// Text names used in canonical texts and diagnostics ("javascript", "strict", "node", ...).
// The parsers throw std::invalid_argument for a name that is not one of them.
std::string_view to_string(SourceKind kind);
std::string_view to_string(ExecutionGuarantee guarantee);
std::string_view to_string(ProgramTerminalStatus status);
std::string_view to_string(ExecutableKind kind);
SourceKind source_kind_from_string(std::string_view text);
ExecutionGuarantee execution_guarantee_from_string(std::string_view text);
ProgramTerminalStatus terminal_status_from_string(std::string_view text);
ExecutableKind executable_kind_from_string(std::string_view text);

// Limits of one run or compilation. A field of 0 sets no limit of its own: the engine's
// configured ceiling for that resource still applies, so an all-zero budget is never unbounded.
struct RunBudget {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint32_t max_concurrency = 0;
  std::uint64_t max_program_operations = 0;
  std::uint64_t max_core_steps = 0;
  std::uint64_t max_dynamic_compiles = 0;
  std::uint32_t max_child_depth = 0;
  std::uint64_t max_total_children = 0;
};

// What a run consumed.
struct ProgramUsage {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint64_t program_operations = 0;
  std::uint64_t core_steps = 0;
  std::uint32_t peak_concurrency = 0;
};

// A graph building block as programs name it.
struct ExecutableIdentity {
  ExecutableKind kind = ExecutableKind::Node;
  std::string name;
  std::string semantic_version;
  std::string implementation_digest;

  friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

// What a registry says about one executable.
struct ExecutableManifest {
  ExecutableKind kind = ExecutableKind::Node;
  std::string name;
  std::string semantic_version;
  std::string implementation_digest;
  std::string provenance;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> declared_effects;
  std::vector<ExecutableIdentity> child_identities;
  ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;

  ExecutableIdentity identity() const {
    return {kind, name, semantic_version, implementation_digest};
  }
};

// A further place a diagnostic refers to (for example where a name was first used).
struct DiagnosticNote {
  std::string path;
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// One finding of the compiler. `path` is where in the program text ("main.js:12:5"), or a
// JSON path into the program's output when no text position is known.
struct ProgramDiagnostic {
  std::string code;      // catalogue code, "P1" ... (docs/programs.md)
  std::string severity;  // "error" or "warning"
  std::string path;
  std::uint32_t line = 0;    // 1-based; 0 when unknown
  std::uint32_t column = 0;  // 1-based; 0 when unknown
  std::string message;
  json witness;
  std::vector<DiagnosticNote> notes;
};

// Why a run failed; held by a result only when it did.
struct ProgramFailure {
  std::string code;
  std::string message;
  std::string operation_id;
  std::string core_node;
  std::uint32_t attempts = 0;
  json witness;
};

// Thrown by ProgramCompiler::compile for a program that does not compile; what() is a summary,
// diagnostics() every finding in the order found.
class ProgramCompileError : public std::runtime_error {
 public:
  explicit ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics);
  const std::vector<ProgramDiagnostic>& diagnostics() const noexcept { return diagnostics_; }

 private:
  std::vector<ProgramDiagnostic> diagnostics_;
};

}  // namespace vantorel::program
