/*
 * Converts a pause's questions and answers to and from the JSON kept in its record. pause_record
 * writes every open question, repeats the first as "interrupt", and adds the answers unfinished
 * tasks have had and any paused subgraph runs. read_pause reads these back and turns the resume
 * value into an Answer addressed by the recorded interrupt's path. answer_below then strips one
 * task id per level, so each subgraph level sees the answer relative to itself. answer_to_json and
 * answer_from_json carry an Answer across as JSON.
 */
#include "question_record.hpp"

namespace vantorel::graph::detail {

namespace {

json path_to_json(const std::vector<std::string>& path) {
  json out = json::array();
  for (const std::string& id : path) out.push_back(id);
  return out;
}

std::vector<std::string> path_from_json(const json& value) {
  std::vector<std::string> path;
  if (!value.is_array()) return path;
  for (const json& id : value) {
    // One non-string id empties the whole path, so a damaged path reads as no path rather than as
    // a path to the wrong task; read_pause then falls back to task_id.
    if (!id.is_string()) return {};
    path.push_back(id.get<std::string>());
  }
  return path;
}

json question_json(const AskedQuestion& asked) {
  // task_id repeats the path's first id; read_pause relies on it when the path reads back empty,
  // and it is an empty string when the path is empty.
  json out = {{"node", asked.node},
              {"value", asked.value},
              {"task_id", asked.path.empty() ? std::string() : asked.path.front()},
              {"path", path_to_json(asked.path)}};
  if (!asked.question.empty()) out["question"] = asked.question;
  if (!asked.call.is_null()) out["call"] = asked.call;
  return out;
}

}  // namespace

json pause_record(const std::vector<AskedQuestion>& questions,
                  const std::map<std::string, std::map<std::string, json>>& answers,
                  const std::map<std::string, json>& subgraphs) {
  json open = json::array();
  for (const AskedQuestion& asked : questions) open.push_back(question_json(asked));
  json record = json::object();
  if (!questions.empty()) record["interrupt"] = open.front();
  record["open_questions"] = std::move(open);
  json given = json::object();
  for (const auto& [task_id, by_key] : answers) {
    // Tasks with no answers are left out, and when none has any the "answers" key is not written
    // at all.
    if (by_key.empty()) continue;
    json keyed = json::object();
    for (const auto& [key, answer] : by_key) keyed[key] = answer;
    given[task_id] = std::move(keyed);
  }
  if (!given.empty()) record["answers"] = std::move(given);
  if (!subgraphs.empty()) {
    json paused = json::object();
    for (const auto& [task_id, run] : subgraphs) paused[task_id] = run;
    record["subgraphs"] = std::move(paused);
  }
  return record;
}

RecordedPause read_pause(const json& record, bool paused, const json& resume_value) {
  RecordedPause pause;
  if (!paused || !record.is_object()) return pause;
  if (auto answers = record.find("answers"); answers != record.end() && answers->is_object()) {
    for (const auto& [task_id, by_key] : answers->items()) {
      if (!by_key.is_object()) continue;
      for (const auto& [key, answer] : by_key.items()) pause.answers[task_id][key] = answer;
    }
  }
  if (auto runs = record.find("subgraphs"); runs != record.end() && runs->is_object()) {
    for (const auto& [task_id, run] : runs->items()) pause.subgraphs[task_id] = run;
  }
  auto interrupt = record.find("interrupt");
  // A null resume value answers nothing, but the kept answers and subgraph runs read above are
  // still returned.
  if (interrupt == record.end() || !interrupt->is_object() || resume_value.is_null()) {
    return pause;
  }
  Answer answer;
  answer.path = path_from_json(interrupt->value("path", json()));
  // The previous release recorded the asking task alone, and the releases before it no task.
  if (answer.path.empty()) {
    const std::string task_id = interrupt->value("task_id", "");
    if (task_id.empty()) {
      // With neither a path nor a task id, the value is not addressed to one question and answers
      // every open one.
      pause.answer_for_all = resume_value;
      return pause;
    }
    answer.path.push_back(task_id);
  }
  answer.question = interrupt->value("question", "");
  answer.value = resume_value;
  pause.answer = std::move(answer);
  return pause;
}

std::optional<Answer> answer_below(const std::optional<Answer>& answer,
                                   const std::string& task_id) {
  // Example: an answer with path {"a","b"} seen by task "a" becomes {"b"}; seen by task "c" it is
  // none.
  if (!answer || answer->path.empty() || answer->path.front() != task_id) return std::nullopt;
  Answer below = *answer;
  below.path.erase(below.path.begin());
  return below;
}

json answer_to_json(const Answer& answer) {
  return {{"path", path_to_json(answer.path)},
          {"question", answer.question},
          {"value", answer.value}};
}

std::optional<Answer> answer_from_json(const json& record) {
  // A record without "value" is no answer; one whose path is missing or unreadable gives an Answer
  // with an empty path.
  if (!record.is_object() || !record.contains("value")) return std::nullopt;
  Answer answer;
  answer.path = path_from_json(record.value("path", json()));
  answer.question = record.value("question", "");
  answer.value = record["value"];
  return answer;
}

}  // namespace vantorel::graph::detail
