/*
 * Turns a PausedSubgraph into the json record a parent's checkpoint keeps, and reads it back on a
 * resume. paused_subgraph_record starts from the subgraph's own pause record and adds its state,
 * step, next tasks, barriers, finished writes and applied writes. read_paused_subgraph first
 * checks that "state" and "tasks" are present, then rebuilds each field. Finished-call entries
 * travel inside "finished" and are split back out into finished_calls. The caller's answer is
 * attached last.
 */
#include "subgraph_progress.hpp"

#include <stdexcept>

namespace vantorel::graph::detail {

namespace {

json write_to_json(const PendingWrite& write) {
  return {{"task_id", write.task_id}, {"node", write.node_name}, {"writes", write.writes},
          {"command", write.command}, {"sends", write.sends},  {"step", write.step}};
}

PendingWrite write_from_json(const json& record) {
  PendingWrite write;
  write.task_id = record.value("task_id", "");
  // The record has no task path, so it is set from the task id.
  write.task_path = write.task_id;
  write.node_name = record.value("node", "");
  write.writes = record.value("writes", json::array());
  write.command = record.value("command", json());
  write.sends = record.value("sends", json());
  // A record without "step" reads as step 0.
  write.step = record.value("step", std::int64_t{0});
  return write;
}

}  // namespace

json paused_subgraph_record(const PausedSubgraph& paused, json pause) {
  json tasks = json::array();
  for (const PendingTask& task : paused.tasks) {
    // Only id, node and send input are kept; a task without send_input gets no "input" key, so it
    // reads back with send_input empty.
    json item = {{"id", task.id}, {"node", task.node}};
    if (task.send_input) item["input"] = *task.send_input;
    tasks.push_back(std::move(item));
  }
  json barriers = json::object();
  for (const auto& [target, arrived] : paused.barriers) {
    json names = json::array();
    for (const std::string& name : arrived) names.push_back(name);
    barriers[target] = std::move(names);
  }
  json finished = json::array();
  for (const PendingWrite& write : paused.finished) finished.push_back(write_to_json(write));
  // The calls that unfinished tasks completed are stored as extra "finished" entries with an empty
  // node name, and read_finished_calls tells them apart on the way back.
  for (const auto& [task_id, calls] : paused.finished_calls) {
    finished.push_back(write_to_json(finished_calls_record(task_id, "", calls, paused.step)));
  }
  // The fields below overwrite any keys of the same name in the pause record; the record's other
  // keys, such as its questions, are kept.
  json record = std::move(pause);
  record["state"] = paused.state.serialize();
  record["step"] = paused.step;
  record["tasks"] = std::move(tasks);
  record["barriers"] = std::move(barriers);
  record["finished"] = std::move(finished);
  // Left out when null; reading uses value("applied", json()), so an absent key comes back as null
  // again.
  if (!paused.applied.is_null()) record["applied"] = paused.applied;
  return record;
}

PausedSubgraph read_paused_subgraph(const json& record, std::optional<Answer> answer) {
  // A record that is not an object or lacks "state" or "tasks" cannot be resumed, and fails here
  // before anything is read.
  if (!record.is_object() || !record.contains("state") || !record.contains("tasks")) {
    throw std::invalid_argument(
        "vantorel: the checkpoint's record of a paused subgraph run is not one this engine "
        "wrote; resume_from() a checkpoint saved before the subgraph ran");
  }
  PausedSubgraph paused;
  paused.state = GraphState::deserialize(record["state"]);
  paused.step = record.value("step", std::int64_t{0});
  for (const json& item : record["tasks"]) {
    PendingTask task;
    task.node = item.value("node", "");
    task.id = item.value("id", "");
    if (auto input = item.find("input"); input != item.end()) task.send_input = *input;
    paused.tasks.push_back(std::move(task));
  }
  // A missing or non-object "barriers" leaves no barriers, and names that are not strings are
  // skipped.
  if (auto barriers = record.find("barriers"); barriers != record.end() && barriers->is_object()) {
    for (const auto& [target, arrived] : barriers->items()) {
      for (const json& name : arrived) {
        if (name.is_string()) paused.barriers[target].insert(name.get<std::string>());
      }
    }
  }
  if (auto finished = record.find("finished"); finished != record.end() && finished->is_array()) {
    for (const json& item : *finished) {
      PendingWrite write = write_from_json(item);
      // An entry that read_finished_calls accepts goes into finished_calls instead of being
      // treated as a finished task's write.
      if (!read_finished_calls(write, paused.finished_calls)) paused.finished.push_back(write);
    }
  }
  paused.applied = record.value("applied", json());
  paused.pause = read_pause(record, true, json());
  // Set after read_pause, so the task carries the answer the caller passed, possibly none.
  paused.pause.answer = std::move(answer);
  return paused;
}

}  // namespace vantorel::graph::detail
