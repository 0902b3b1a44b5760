/*
 * Sums token usage shared between threads, turns a time-out into a run deadline, reads the
 * step-limit marker from a result, builds a node failure's error text, and copies a run config
 * with its input cleared.
 */
#include "vantorel/graph/run_types.hpp"

#include <algorithm>
#include <limits>

#include "vantorel/core/holds.hpp"

namespace vantorel {

void UsageAccumulator::add(const ChatCompletion::Usage& usage) noexcept {
  // Relaxed order is enough: each counter is only summed, and no other data is published through
  // it.
  prompt_tokens.fetch_add(usage.prompt_tokens, std::memory_order_relaxed);
  completion_tokens.fetch_add(usage.completion_tokens, std::memory_order_relaxed);
  total_tokens.fetch_add(usage.total_tokens, std::memory_order_relaxed);
}

ChatCompletion::Usage UsageAccumulator::snapshot() const noexcept {
  // The totals are 64-bit but Usage holds 32-bit counts: a sum of 3,000,000,000 reads as
  // 2,147,483,647, and a negative one as 0.
  auto clamp = [](std::int64_t value) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
  };
  ChatCompletion::Usage usage;
  usage.prompt_tokens = clamp(prompt_tokens.load(std::memory_order_relaxed));
  usage.completion_tokens = clamp(completion_tokens.load(std::memory_order_relaxed));
  usage.total_tokens = clamp(total_tokens.load(std::memory_order_relaxed));
  return usage;
}

}  // namespace vantorel

namespace vantorel::graph {

void RunMetadata::set_timeout_ms(std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A time-out past what the clock can count to (about 292 years from its epoch) is a deadline
  // that never comes, not one that wrapped into the past.
  const auto room = static_cast<std::uint64_t>((Clock::time_point::max() - now).count());
  if (timeout_ms > room / 1'000'000ULL) {
    deadline = Clock::time_point::max();
    return;
  }
  deadline = now + std::chrono::nanoseconds(static_cast<std::int64_t>(timeout_ms * 1'000'000ULL));
}

bool RunResult::max_steps_exhausted() const {
  if (!output.is_object()) return false;
  auto marker = output.find("_vantorel");
  if (marker == output.end() || !marker->is_object()) return false;
  auto exhausted = marker->find("max_steps_exhausted");
  if (exhausted == marker->end() || exhausted->is_null()) return false;
  return exhausted->get<bool>();
}

NodeExecutionError::NodeExecutionError(std::string node_name, std::int32_t attempts,
                                       std::exception_ptr inner)
    : std::runtime_error([&] {
        // The text is built in the base initializer from node_name, before node_name_ moves it
        // away; the inner error's message is appended only when it holds a std::exception.
        std::string text = "vantorel: node '" + node_name + "' failed after " +
                           std::to_string(attempts) + " attempt(s)";
        holds<std::exception>(inner, [&](const std::exception& e) { text += ": " + std::string(e.what()); });
        return text;
      }()),
      node_name_(std::move(node_name)),
      attempts_(attempts),
      inner_(std::move(inner)) {}

RunConfig without_input(const RunConfig& config) {
  RunConfig copy;
  copy.thread_id = config.thread_id;
  // The input is left null; only the fields listed here are copied from config.
  copy.input = json();
  copy.max_steps = config.max_steps;
  copy.stream_mode = config.stream_mode;
  copy.cancel_token = config.cancel_token;
  copy.usage = config.usage;
  copy.model_token_budget = config.model_token_budget;
  copy.annotations = config.annotations;
  copy.resume_if_exists = config.resume_if_exists;
  return copy;
}

}  // namespace vantorel::graph
