#pragma once
// The limits one run is held to and what is left of them. Internal to the program library.

#include <chrono>
#include <cstdint>

#include "vantorel/program/admission.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program::detail {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// `wall_time_ms` from now; a time too far off for the clock to hold is never reached.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t wall_time_ms);

// The engine's limit for a field that neither the asked budget nor the ceiling sets, so that no
// run is unbounded. Money is never spent by the engine itself and has no default.
struct DefaultLimits {
  static constexpr std::uint64_t wall_time_ms = 60000;
  static constexpr std::uint64_t model_tokens = 1000000;
  static constexpr std::uint32_t max_concurrency = 64;
  static constexpr std::uint64_t max_program_operations = 1000000;
  static constexpr std::uint64_t max_core_steps = 100000;
  static constexpr std::uint64_t max_dynamic_compiles = 64;
  static constexpr std::uint32_t max_child_depth = 8;
  static constexpr std::uint64_t max_total_children = 256;
};

// `asked` bounded field by field by `ceiling` (0 on either side sets no bound of its own), with
// the default limit in each field that both leave at 0.
RunBudget effective_budget(const RunBudget& asked, const BudgetLimits& ceiling);

// `asked` bounded field by field by `bound`, a budget already in force (a parent's remaining).
RunBudget tighten(const RunBudget& asked, const RunBudget& bound);

// What a run spent beyond its usage record.
struct Spent {
  std::uint64_t dynamic_compiles = 0;
  std::uint32_t child_depth = 0;  // the deepest nesting of child programs below the run
  std::uint64_t children = 0;     // child programs started, at every depth
};

// Caps each counter of `usage` at its limit (a limit trips a step after it is reached, so a
// counter can pass it by that step) and returns what is left of `budget`, so that usage plus
// remaining equals the budget in every field.
RunBudget remaining_after(const RunBudget& budget, ProgramUsage& usage, const Spent& spent);

}  // namespace vantorel::program::detail
