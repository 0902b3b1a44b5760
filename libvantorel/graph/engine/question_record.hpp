#pragma once
// What a pause records about its questions, and how a resume reads it back. A question is what
// was shown: where it was asked (the task ids from the checkpoint's level down through subgraph
// levels to the task that asked), its key within its node, and for a gated tool call the call's
// id and a digest of its name and arguments. A resume value answers the recorded question of the
// checkpoint being resumed and nothing else; at a checkpoint that recorded no question it answers
// nothing.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::graph::detail {

// A resume value addressed to the question it answers.
struct Answer {
  std::vector<std::string> path;  // task ids from this level down to the task that asked
  std::string question;           // its key within its node; empty for a node's only question
  json value;
};

// One open question of a pause, as its level records it.
struct AskedQuestion {
  std::vector<std::string> path;  // as Answer::path
  std::string node;               // the node of this level that holds it
  std::string question;
  json call;   // null, or {"id", "digest"} of a gated tool call
  json value;  // {"value", "reason"}: what was shown
};

// What a resume takes from the record of the pause it resumes.
struct RecordedPause {
  std::optional<Answer> answer;
  // Records of the oldest releases name no task: their value answers every open question.
  std::optional<json> answer_for_all;
  // The answers each unfinished task of this level has had, by task id, then question key.
  std::map<std::string, std::map<std::string, json>> answers;
  // The paused runs of this level's subgraph tasks, by task id.
  std::map<std::string, json> subgraphs;
};

// The engine's record of a pause at one level: the surfaced question (questions.front()), every
// open question, the answers the unfinished tasks have had and the paused subgraph runs. Written
// into the "_vantorel" metadata of the checkpoint (or of the paused subgraph run).
json pause_record(const std::vector<AskedQuestion>& questions,
                  const std::map<std::string, std::map<std::string, json>>& answers,
                  const std::map<std::string, json>& subgraphs);

// Reads back what pause_record() (or an earlier release) wrote in `record`; `paused`: the record
// belongs to a pause (a checkpoint saved at an interrupt, or a paused subgraph run). A null
// `resume_value` answers nothing.
RecordedPause read_pause(const json& record, bool paused, const json& resume_value);

// `answer` as the task `task_id` of its level sees it: none when the task is not on its path;
// else the answer with the task dropped from the path, which is then empty when the task asked
// the question itself, and the path inside it when the task is a subgraph's.
std::optional<Answer> answer_below(const std::optional<Answer>& answer, const std::string& task_id);

json answer_to_json(const Answer& answer);
std::optional<Answer> answer_from_json(const json& record);

}  // namespace vantorel::graph::detail
