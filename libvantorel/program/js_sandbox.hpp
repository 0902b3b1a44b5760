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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host_heap.hpp"
#include "vantorel/core/json.hpp"

namespace vantorel::program::detail {

struct SandboxLimits {
  std::uint64_t heap_bytes = 0;
  std::uint64_t stack_bytes = 0;
  // Ticks: calls, loop turns, and the elements builtins read, write or delete by index.
  std::uint64_t operations = 0;
  std::uint64_t wall_time_ms = 0;
  const std::atomic<bool>* cancelled = nullptr;  // when set and true, the script is ended
  // When set, the heap is also taken from here, shared with the host's other runs.
  HostHeap* host_heap = nullptr;
};

enum class SandboxLimit { None, Heap, Stack, Operations, WallTime, Cancelled };

// Thrown by a command handler to suspend the program or end its run: the script ends
// uncatchably, and stays ended as for a limit, whatever catches QuickJS's error.
struct ScriptSuspension {};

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
  // Throws std::bad_alloc when the host heap cannot give what the sandbox needs to start.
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

  // Evaluates the prelude and `program_text` as for authoring, then calls main(input, run).
  // `handler` serves the run commands (command name, JSON arguments -> JSON result); it may
  // throw ScriptSuspension to suspend, and any std::exception, which the program sees as a
  // catchable Error with the exception's text. `collected` receives the graphs the program
  // built (for the dynamic ones).
  using CommandHandler = std::function<json(const std::string& command, const json& args)>;
  struct RunOutcome {
    bool ok = false;
    bool suspended = false;
    json output;
    ScriptFailure failure;
  };
  RunOutcome evaluate_run(const std::string& source_id, std::string_view program_text,
                          const json& input, CommandHandler handler);

  // The program's ticks so far, and what charge() added; the prelude's own are not counted.
  std::uint64_t operations_used() const;
  // Counts `operations` more against the limit (a run command, a child's operations); false
  // once the limit is passed, which ends the script at its next tick.
  bool charge(std::uint64_t operations);
  SandboxLimit limit_hit() const;
  // Whether the heap limit hit was the host heap's ceiling rather than the sandbox's own.
  bool host_heap_full() const;

  struct Impl;  // defined in js_sandbox.cpp

 private:
  struct Session;
  std::unique_ptr<Impl> impl_;
};

std::string_view limit_name(SandboxLimit limit);

// The bytes of native stack between the caller's frame and the end of its thread's stack;
// SIZE_MAX when the thread's stack cannot be read.
std::size_t native_stack_left();

}  // namespace vantorel::program::detail
