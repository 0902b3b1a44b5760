#pragma once
// Host-declared concurrency contracts for graph tools, and the registry that keys them by exact
// tool name. docs/tool-policies.md explains each contract for users.
//
// ToolExecutionPolicy is a plain value. ToolExecutionPolicyRegistry is safe for concurrent use
// from any thread; it is shared (std::shared_ptr) between the host and every controller that
// enforces it.

#include "vantorel/core/json.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantorel {

enum class ToolConcurrency : std::uint8_t {
  Reentrant = 0,       // no limit: calls overlap freely
  KeyedExclusive = 1,  // one call at a time per expanded resource key
  Exclusive = 2,       // one call at a time for the tool name, whatever the key
  Capacity = 3,        // up to `capacity` calls at a time per resource key, the rest queue
  SingleFlight = 4,    // identical concurrent calls per key share one execution
  ExternalLimited = 5, // up to `capacity` at a time per key; beyond that fail at once, no queue
};

std::string_view to_string(ToolConcurrency concurrency) noexcept;

// Thrown by ToolExecutionPolicy::validate for a policy that cannot be enforced.
class ToolPolicyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ToolExecutionPolicy {
  ToolConcurrency concurrency = ToolConcurrency::KeyedExclusive;
  // Calls admitted at once per resource key (Capacity, ExternalLimited); the exclusive contracts
  // always admit one.
  std::uint32_t capacity = 1;
  // Calls allowed to wait per resource key (or per shared flight) before new ones are refused.
  std::uint32_t max_pending = 128;
  // Placeholders: {tool}, {thread_id}, {args} (canonical JSON of all arguments) and
  // {args.<field>[.<field>...]} (a string argument as it stands, anything else as canonical JSON,
  // a missing one as the empty text). "{{" and "}}" stand for literal braces.
  std::string resource_key_template = "tool:{tool}";
  // Who declared the policy; named in limit errors so users know where to change it.
  std::string origin = "host-default";
  // Longest wait for a turn, in milliseconds; 0 waits without limit.
  std::uint32_t max_wait_ms = 60000;

  // Throws ToolPolicyError naming the problem: a malformed or unknown placeholder, an empty
  // template, a capacity of 0 for Capacity or ExternalLimited.
  void validate() const;

  bool operator==(const ToolExecutionPolicy&) const = default;
};

// Expands `resource_key_template` for one call. Throws ToolPolicyError for a malformed template.
std::string expand_resource_key(std::string_view resource_key_template, std::string_view tool_name,
                                std::string_view thread_id, const json& args);

class ToolExecutionPolicyRegistry {
 public:
  ToolExecutionPolicyRegistry() = default;
  ToolExecutionPolicyRegistry(const ToolExecutionPolicyRegistry&) = delete;
  ToolExecutionPolicyRegistry& operator=(const ToolExecutionPolicyRegistry&) = delete;

  // Replaces the policy for one exact tool name.
  void upsert(std::string tool_name, ToolExecutionPolicy policy);
  void erase(std::string_view tool_name);
  // The policy of every tool without one of its own (keyed-exclusive unless changed).
  void set_default(ToolExecutionPolicy policy);
  // The tool's own policy, else the default; a copy.
  ToolExecutionPolicy resolve(std::string_view tool_name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ToolExecutionPolicy, std::less<>> policies_;  // guarded by mutex_
  ToolExecutionPolicy default_;                                       // guarded by mutex_
};

}  // namespace vantorel
