// How a subgraph run pauses inside its parent's task and continues there on a resume: its pause
// becomes the task's NodeInterrupt, carrying where each question was asked and the paused run,
// which the parent's checkpoint keeps; a resume hands that record back to the task.

#include "execution.hpp"
#include "subgraph_progress.hpp"
#include "task_writes.hpp"

namespace vantorel::graph {

namespace {

// Keeps only the string ids of a question's "path"; a missing or non-array path gives an empty
// one.
std::vector<std::string> path_of(const json& question) {
  std::vector<std::string> path;
  if (auto it = question.find("path"); it != question.end() && it->is_array()) {
    for (const json& id : *it) {
      if (id.is_string()) path.push_back(id.get<std::string>());
    }
  }
  return path;
}

}  // namespace

NodeInterrupt Execution::nested_pause(const Progress& progress,
                                      const std::vector<Outcome>& outcomes,
                                      std::size_t surfaced) const {
  // `surfaced` must index both outcomes and progress.tasks; that outcome supplies the interrupt's
  // reason, value, question and call.
  const Outcome& first = outcomes[surfaced];
  json record = pause_metadata(progress, outcomes, surfaced);
  // With no asker recorded, the question is attributed to the path of the surfaced task's node.
  NodeInterrupt interrupt(first.reason, first.value,
                          first.asked_by.empty() ? node_path(progress.tasks[surfaced].node)
                                                 : first.asked_by);
  interrupt.question = first.question;
  interrupt.call = first.call;
  const json& open = record["open_questions"];
  // The front open question gives the interrupt its path; every later one goes into also_open with
  // its question, value, path and call.
  interrupt.path = path_of(open.front());
  for (std::size_t i = 1; i < open.size(); ++i) {
    json other = {{"question", open[i].value("question", "")},
                  {"value", open[i].value("value", json())},
                  {"path", open[i].value("path", json::array())}};
    if (auto call = open[i].find("call"); call != open[i].end()) other["call"] = *call;
    interrupt.also_open.push_back(std::move(other));
  }

  // The pause metadata becomes the base of the progress record. It is moved only here because
  // `open` refers into it until this point.
  interrupt.paused_run = progress_record(progress, outcomes, std::move(record));
  return interrupt;
}

// `resumed` holds "run" and an optional "answer", as subgraph_to_continue builds them.
void Execution::continue_paused(Progress& progress, const json& resumed) {
  std::optional<detail::Answer> answer;
  if (auto it = resumed.find("answer"); it != resumed.end()) {
    answer = detail::answer_from_json(*it);
  }
  // A missing "run" reads as null, which read_paused_subgraph rejects.
  detail::PausedSubgraph paused =
      detail::read_paused_subgraph(resumed.value("run", json()), std::move(answer));
  progress.state = std::move(paused.state);
  progress.tasks = std::move(paused.tasks);
  progress.step = paused.step;
  progress.barriers = std::move(paused.barriers);
  // Finished tasks are keyed by task id, so with a repeated id the later write replaces the
  // earlier.
  for (const PendingWrite& write : paused.finished) {
    progress.finished[write.task_id] = detail::from_pending_write(write);
  }
  progress.finished_calls = std::move(paused.finished_calls);
  // Replays the writes that earlier finished steps made, so the parent still receives them
  // together with the writes made after the resume.
  take_applied(paused.applied);
  take_answer(progress, std::move(paused.pause));
}

// Records the writes this subgraph run has made so far.
json Execution::applied_record() const {
  return detail::channel_writes_to_json(writes_made_.writes());
}

void Execution::take_applied(const json& applied) {
  for (const ChannelWrite& write : detail::channel_writes_from_json(applied)) {
    // The reducer is resolved through the parent's reducer_for, which checks the parent graph's
    // channels first, then its own parent, then its graph's default.
    writes_made_.add(write, parent_->reducer_for(write.channel));
  }
}

}  // namespace vantorel::graph
