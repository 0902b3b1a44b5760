/*
 * Converts the program library's enums to and from their text names, and builds the message of
 * ProgramCompileError. Each enum's names sit in an array in enumerator order, so a name's index is
 * its enumerator's value. to_string indexes the array, and the *_from_string functions search it.
 */
#include "vantorel/program/types.hpp"

#include <array>
#include <utility>

namespace vantorel::program {

namespace {

template <typename Enum, std::size_t N>
Enum from_names(const std::array<std::string_view, N>& names, std::string_view text,
                std::string_view what) {
  for (std::size_t i = 0; i < N; ++i) {
    // The cast relies on the enumerators running 0, 1, 2 in the order of the names array.
    // Reordering either one alone changes which text maps to which value.
    if (names[i] == text) return static_cast<Enum>(i);
  }
  throw std::invalid_argument("vantorel: unknown " + std::string(what) + " '" +
                              std::string(text) + "'");
}

template <std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, std::size_t index) {
  // An out-of-range value, such as one cast from an arbitrary integer, gives "unknown" instead of
  // reading past the array.
  return index < N ? names[index] : std::string_view("unknown");
}

constexpr std::array<std::string_view, 3> kSourceKinds{"canonical_json", "cpp_builder",
                                                       "javascript"};
constexpr std::array<std::string_view, 3> kGuarantees{"strict", "recorded", "unmanaged"};
constexpr std::array<std::string_view, 8> kStatuses{
    "completed", "interrupted",       "cancelled", "budget_exhausted",
    "timed_out", "failed",            "ambiguous_effect", "checkpoint_incompatible"};
constexpr std::array<std::string_view, 3> kKinds{"node", "reducer", "condition"};

std::string summary(const std::vector<ProgramDiagnostic>& diagnostics) {
  std::string text = "Program compilation failed";
  // For example, one diagnostic with code E1, path a.b and message m adds a new line reading "E1
  // a.b: m" after "Program compilation failed".
  for (const auto& d : diagnostics) text += "\n" + d.code + " " + d.path + ": " + d.message;
  return text;
}

}  // namespace

std::string_view to_string(SourceKind kind) {
  return name_of(kSourceKinds, static_cast<std::size_t>(kind));
}
std::string_view to_string(ExecutionGuarantee guarantee) {
  return name_of(kGuarantees, static_cast<std::size_t>(guarantee));
}
std::string_view to_string(ProgramTerminalStatus status) {
  return name_of(kStatuses, static_cast<std::size_t>(status));
}
std::string_view to_string(ExecutableKind kind) {
  return name_of(kKinds, static_cast<std::size_t>(kind));
}
SourceKind source_kind_from_string(std::string_view text) {
  return from_names<SourceKind>(kSourceKinds, text, "program source kind");
}
ExecutionGuarantee execution_guarantee_from_string(std::string_view text) {
  return from_names<ExecutionGuarantee>(kGuarantees, text, "execution guarantee");
}
ProgramTerminalStatus terminal_status_from_string(std::string_view text) {
  return from_names<ProgramTerminalStatus>(kStatuses, text, "program terminal status");
}
ExecutableKind executable_kind_from_string(std::string_view text) {
  return from_names<ExecutableKind>(kKinds, text, "executable kind");
}

ProgramCompileError::ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics)
    : std::runtime_error(summary(diagnostics)), diagnostics_(std::move(diagnostics)) {}

}  // namespace vantorel::program
