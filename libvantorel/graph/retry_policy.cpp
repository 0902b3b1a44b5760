/*
 * Validates a RetryPolicy's fields, throwing std::invalid_argument naming the caller's place, the
 * field, the allowed range and the rejected value.
 */
#include "vantorel/graph/retry_policy.hpp"

#include <sstream>
#include <stdexcept>

namespace vantorel::graph {

namespace {

[[noreturn]] void refuse(const std::string& where, const char* field, const std::string& value,
                         const char* range) {
  // Example: backoff_multiplier 0.5 at "node x" gives "vantorel: node x:
  // RetryPolicy.backoff_multiplier must be a number from 1 to 1e9, not 0.5; nothing was changed".
  throw std::invalid_argument("vantorel: " + where + ": RetryPolicy." + field + " must be " +
                              range + ", not " + value + "; nothing was changed");
}

std::string text_of(double value) {
  std::ostringstream out;
  // Default stream formatting keeps six significant digits.
  out << value;
  return out.str();
}

}  // namespace

void check_retry_policy(const RetryPolicy& policy, const std::string& where) {
  auto whole = [&](const char* field, std::int32_t value) {
    // Zero passes for every whole-number field; only negatives are refused.
    if (value < 0) refuse(where, field, std::to_string(value), "0 or more");
  };
  whole("max_retries", policy.max_retries);
  whole("initial_delay_ms", policy.initial_delay_ms);
  whole("max_delay_ms", policy.max_delay_ms);
  // Written so that NaN, which compares false with everything, is refused too.
  if (!(policy.backoff_multiplier >= 1.0f && policy.backoff_multiplier <= 1e9f)) {
    refuse(where, "backoff_multiplier", text_of(policy.backoff_multiplier), "a number from 1 to 1e9");
  }
  if (!(policy.jitter_pct >= 0.0f && policy.jitter_pct <= 100.0f)) {
    refuse(where, "jitter_pct", text_of(policy.jitter_pct), "a number from 0 to 100");
  }
}

}  // namespace vantorel::graph
