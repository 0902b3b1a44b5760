#pragma once
// Tool gates: a host function consulted for every tool call of a run before any tool of the
// batch runs. It allows the call (optionally with rewritten arguments), denies it (the reason
// goes back to the model as the tool's result) or interrupts the run for a human.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vantorel/core/json.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel {

// What a gate is told about the run it is gating.
struct ToolGateContext {
  std::optional<json> resume_value;  // absent until a human answered an interrupt of this run
  std::string thread_id;
  std::int32_t step = 0;
};

struct ToolDecision {
  enum class Kind : std::int32_t { Allow = 0, Deny = 1, Interrupt = 2 };

  Kind kind = Kind::Allow;
  std::optional<json> args;     // Allow: rewritten arguments; absent keeps the model's
  std::string reason;           // Deny, Interrupt
  std::optional<json> payload;  // Interrupt: what the human is shown

  static ToolDecision allow(std::optional<json> args = std::nullopt);
  static ToolDecision deny(std::string reason);
  static ToolDecision interrupt(std::string reason, std::optional<json> payload = std::nullopt);
};

// Empty when no gate is installed. Called from engine threads; may be called for several runs
// at once.
using ToolGate = std::function<asio::awaitable<ToolDecision>(ToolCall, ToolGateContext)>;

}  // namespace vantorel
