#pragma once
// A subgraph run that paused inside its parent's task, kept with the parent's checkpoint (in
// the pause record's "subgraphs", by the parent's task id) so that a resume continues inside the
// subgraph where it paused: its state, its next tasks and the writes of those that finished, the
// calls its unfinished tasks finished, the answers they have had and its own paused subgraphs.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "finished_calls.hpp"
#include "question_record.hpp"
#include "vantorel/checkpoint/checkpoint.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/state.hpp"

namespace vantorel::graph::detail {

struct PausedSubgraph {
  GraphState state;
  std::vector<PendingTask> tasks;
  std::int64_t step = 0;
  std::map<std::string, std::set<std::string>> barriers;
  std::vector<PendingWrite> finished;  // of the tasks that finished in the paused step
  std::map<std::string, FinishedCalls> finished_calls;
  json applied;  // what the subgraph's finished steps wrote, for the parent; null: nothing kept
  RecordedPause pause;  // with the answer the parent addressed to a question inside
};

// `pause` is the subgraph's pause_record() of its level.
json paused_subgraph_record(const PausedSubgraph& paused, json pause);

// Reads back a record paused_subgraph_record() wrote, with `answer` (may be none) for a question
// inside it. Throws std::invalid_argument when the record is not one.
PausedSubgraph read_paused_subgraph(const json& record, std::optional<Answer> answer);

}  // namespace vantorel::graph::detail
