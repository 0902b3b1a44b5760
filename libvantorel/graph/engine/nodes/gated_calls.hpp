#pragma once
// The questions a tool gate asks about the calls of one batch, and the calls of the batch that
// have finished. A question is what was shown: its key names the call's place, its id and a
// digest of its name and arguments, so that an answer never reaches a call that has changed
// since (an edit, or a later turn of the model reusing the id at the same place).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/node.hpp"
#include "vantorel/model/llm_types.hpp"
#include "vantorel/tools/tool_gate.hpp"

namespace vantorel::graph::detail {

// The key of the question about `call`, at `index` in its batch.
std::string gated_call_key(std::size_t index, const ToolCall& call);

// The answer the gate sees for a call: the answer to the question with `key`. Checkpoints of
// earlier releases recorded answers by place and id alone (`index`), and the oldest recorded no
// keyed question at all: their resume value answers every call, as it did when they were saved.
std::optional<json> gated_call_answer(const NodeInput& input, std::size_t index,
                                      const ToolCall& call, const std::string& key);

// Pauses for the first call the gate asks about; the others stay open, each recorded with what
// it was shown about, to be asked one at a time.
[[noreturn]] void interrupt_for_calls(const std::vector<ToolCall>& calls,
                                      const std::vector<ToolDecision>& decisions,
                                      const std::vector<std::string>& keys);

}  // namespace vantorel::graph::detail
