#pragma once
// How often and how patiently a failed node is run again. A graph definition's `retry_policy`
// gives the declarative default; an engine may install another after compilation and override
// it per node.

#include <cstdint>
#include <string>

namespace vantorel::graph {

struct RetryPolicy {
  std::int32_t max_retries = 0;      // further attempts after the first; 0 never retries
  std::int32_t initial_delay_ms = 100;
  float backoff_multiplier = 2.0f;   // each delay is the previous one times this
  std::int32_t max_delay_ms = 5000;  // no delay grows beyond this
  float jitter_pct = 0.0f;           // each delay varies by up to this percentage, 0 to 100
};

// Throws std::invalid_argument naming `where` and the field when a value is outside its range
// (integers 0 or more, backoff_multiplier from 1 to 1e9, jitter_pct from 0 to 100; NaN never):
// a multiplier below 1 or a jitter beyond 100% would retry without pause.
void check_retry_policy(const RetryPolicy& policy, const std::string& where);

}  // namespace vantorel::graph
