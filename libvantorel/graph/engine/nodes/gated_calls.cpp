/*
 * Keys the tool gate's questions and finds their recorded answers. A key is the place key
 * "tool_call:<index>:<id>" followed by a SHA-256 hex digest of the call's length-prefixed name and
 * its arguments. An answer is looked up by the full key, then by the place key alone. When no
 * answers are recorded at all, the resume value answers every call.
 */
#include "gated_calls.hpp"

#include "vantorel/core/sha256.hpp"

namespace vantorel::graph::detail {

namespace {

// Length-prefixed, so that no name can pose as a shorter name followed by arguments.
std::string call_digest(const ToolCall& call) {
  // For example, name "ab" with arguments "{}" is hashed as "2:ab{}".
  return vantorel::detail::sha256_hex(std::to_string(call.name.size()) + ":" + call.name +
                                      call.arguments);
}

std::string place_key(std::size_t index, const ToolCall& call) {
  return "tool_call:" + std::to_string(index) + ":" + call.id;
}

json shown_call(const ToolCall& call) { return {{"id", call.id}, {"digest", call_digest(call)}}; }

json question_value(const ToolDecision& decision) {
  return {{"value", decision.payload.value_or(json())}, {"reason", decision.reason}};
}

}  // namespace

std::string gated_call_key(std::size_t index, const ToolCall& call) {
  // For example, index 0 and id "c1" give "tool_call:0:c1:" followed by the 64-character digest.
  return place_key(index, call) + ":" + call_digest(call);
}

std::optional<json> gated_call_answer(const NodeInput& input, std::size_t index,
                                      const ToolCall& call, const std::string& key) {
  const std::map<std::string, json>& answers = input.ctx.answers;
  // With no recorded answers, the same resume value, or none, goes to every call.
  if (answers.empty()) return input.ctx.resume_value;
  if (auto it = answers.find(key); it != answers.end()) return it->second;
  if (auto it = answers.find(place_key(index, call)); it != answers.end()) return it->second;
  return std::nullopt;
}

void interrupt_for_calls(const std::vector<ToolCall>& calls,
                         const std::vector<ToolDecision>& decisions,
                         const std::vector<std::string>& keys) {
  std::optional<NodeInterrupt> first;
  json also_open = json::array();
  // calls, decisions and keys are read at the same index. At least one decision must be an
  // Interrupt, because first is dereferenced below without a check.
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    if (decisions[i].kind != ToolDecision::Kind::Interrupt) continue;
    if (!first) {
      first.emplace(decisions[i].reason, decisions[i].payload.value_or(json()));
      first->question = keys[i];
      first->call = shown_call(calls[i]);
    } else {
      also_open.push_back({{"question", keys[i]},
                           {"value", question_value(decisions[i])},
                           {"call", shown_call(calls[i])}});
    }
  }
  // The thrown interrupt carries every later Interrupt decision in also_open, each with its
  // question key, value, reason and shown call.
  first->also_open = std::move(also_open);
  throw std::move(*first);
}

}  // namespace vantorel::graph::detail
