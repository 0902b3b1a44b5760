/*
 * Combines, bounds and counts down a run's budget. Throughout, a limit of 0 means none was set:
 * tighter keeps the smaller of two set limits, or_default fills in an unset one, and left_of turns
 * a limit and the amount used into what remains. effective_budget yields the budget a run gets,
 * tighten narrows one budget by another, and remaining_after reports what is left after the run's
 * usage.
 */
#include "run_budget.hpp"

#include <algorithm>

namespace vantorel::program::detail {

namespace {

template <typename T>
T tighter(T a, T b) {
  // For example, tighter(0, 500) is 500 and tighter(300, 500) is 300, while two zeros stay 0.
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

template <typename T>
T or_default(T value, T fallback) {
  return value != 0 ? value : fallback;
}

template <typename T, typename U>
T left_of(T limit, U& used) {
  // Use above the limit is clamped in place, so usage never reads higher than its limit and the
  // subtraction cannot wrap: limit 100 with 130 used gives used 100 and 0 left.
  if (used > limit) used = static_cast<U>(limit);
  return static_cast<T>(limit - used);
}

}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::uint64_t wall_time_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Adding the duration directly could overflow the clock, so any wait longer than the room left
  // before time_point::max() returns max() instead.
  if (wall_time_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(wall_time_ms);
}

RunBudget effective_budget(const RunBudget& asked, const BudgetLimits& ceiling) {
  using D = DefaultLimits;
  RunBudget b;
  b.wall_time_ms = or_default(tighter(asked.wall_time_ms, ceiling.wall_time_ms), D::wall_time_ms);
  b.model_tokens = or_default(tighter(asked.model_tokens, ceiling.model_tokens), D::model_tokens);
  // Money has no default, so when neither side sets it, it stays 0.
  b.monetary_microunits = tighter(asked.monetary_microunits, ceiling.monetary_microunits);
  b.max_concurrency =
      or_default(tighter(asked.max_concurrency, ceiling.max_concurrency), D::max_concurrency);
  b.max_program_operations =
      or_default(tighter(asked.max_program_operations, ceiling.max_program_operations),
                 D::max_program_operations);
  b.max_core_steps =
      or_default(tighter(asked.max_core_steps, ceiling.max_core_steps), D::max_core_steps);
  b.max_dynamic_compiles = or_default(
      tighter(asked.max_dynamic_compiles, static_cast<std::uint64_t>(ceiling.max_dynamic_compiles)),
      D::max_dynamic_compiles);
  b.max_child_depth =
      or_default(tighter(asked.max_child_depth, ceiling.max_child_depth), D::max_child_depth);
  b.max_total_children = or_default(tighter(asked.max_total_children, ceiling.max_total_children),
                                    D::max_total_children);
  return b;
}

// Unlike effective_budget, no defaults are filled in, so a limit that neither side sets stays 0.
RunBudget tighten(const RunBudget& asked, const RunBudget& bound) {
  RunBudget b;
  b.wall_time_ms = tighter(asked.wall_time_ms, bound.wall_time_ms);
  b.model_tokens = tighter(asked.model_tokens, bound.model_tokens);
  b.monetary_microunits = tighter(asked.monetary_microunits, bound.monetary_microunits);
  b.max_concurrency = tighter(asked.max_concurrency, bound.max_concurrency);
  b.max_program_operations = tighter(asked.max_program_operations, bound.max_program_operations);
  b.max_core_steps = tighter(asked.max_core_steps, bound.max_core_steps);
  b.max_dynamic_compiles = tighter(asked.max_dynamic_compiles, bound.max_dynamic_compiles);
  b.max_child_depth = tighter(asked.max_child_depth, bound.max_child_depth);
  b.max_total_children = tighter(asked.max_total_children, bound.max_total_children);
  return b;
}

RunBudget remaining_after(const RunBudget& budget, ProgramUsage& usage, const Spent& spent) {
  RunBudget left = budget;
  left.wall_time_ms = left_of(budget.wall_time_ms, usage.wall_time_ms);
  left.model_tokens = left_of(budget.model_tokens, usage.model_tokens);
  left.monetary_microunits = left_of(budget.monetary_microunits, usage.monetary_microunits);
  left.max_concurrency = left_of(budget.max_concurrency, usage.peak_concurrency);
  left.max_program_operations = left_of(budget.max_program_operations, usage.program_operations);
  left.max_core_steps = left_of(budget.max_core_steps, usage.core_steps);
  // spent is read-only, so its counts are copied into locals that left_of may clamp; only the
  // fields of usage are clamped in the caller's object.
  std::uint64_t compiles = spent.dynamic_compiles, children = spent.children;
  std::uint32_t depth = spent.child_depth;
  left.max_dynamic_compiles = left_of(budget.max_dynamic_compiles, compiles);
  left.max_child_depth = left_of(budget.max_child_depth, depth);
  left.max_total_children = left_of(budget.max_total_children, children);
  return left;
}

}  // namespace vantorel::program::detail
