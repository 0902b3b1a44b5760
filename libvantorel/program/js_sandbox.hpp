#pragma once
// A QuickJS runtime and context with no host access and with limits program code cannot
// catch. Internal to the program library; QuickJS itself stays inside js_sandbox.cpp.
//
// The context has the language's standard objects only: no module loader, no std or os
// module, no require, process, fetch, timers or Date; nothing reaches files, the network or
// the clock. Heap, stack, operations and wall time are limited. Once a limit is hit the
// sandbox stays tripped: every later interrupt check ends the script with QuickJS's
// uncatchable error, so neither try/catch nor finally can keep the program running.
//
// A sandbox belongs to one thread at a time and is not safe for concurrent use.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::program::detail {

struct SandboxLimits {
  std::uint64_t heap_bytes = 0;
  std::uint64_t stack_bytes = 0;
  std::uint64_t operations = 0;  // interpreter ticks: calls and loop iterations
  std::uint64_t wall_time_ms = 0;
};

enum class SandboxLimit { None, Heap, Stack, Operations, WallTime };

// Why a script did not finish: the limit it hit (None for an ordinary uncaught exception), the
// exception's text, and the "line:column" in the program text where it was raised, when known.
struct ScriptFailure {
  SandboxLimit limit = SandboxLimit::None;
  std::string message;
  std::string position;
};

class JsSandbox {
 public:
  // Every limit of 0 is replaced by the engine default, so no sandbox is ever unbounded.
  explicit JsSandbox(const SandboxLimits& limits);
  ~JsSandbox();
  JsSandbox(const JsSandbox&) = delete;
  JsSandbox& operator=(const JsSandbox&) = delete;

  // Evaluates the authoring prelude, then `program_text` as a script named `source_id`, then
  // the prelude's collector. Returns the collector's JSON text, or the failure.
  struct AuthoringOutcome {
    bool ok = false;
    std::string collected;
    ScriptFailure failure;
  };
  AuthoringOutcome evaluate_authoring(const std::string& source_id,
                                      std::string_view program_text);

  std::uint64_t operations_used() const;
  SandboxLimit limit_hit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string_view limit_name(SandboxLimit limit);

}  // namespace vantorel::program::detail
