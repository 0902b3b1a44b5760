/*
 * Turns a task's finished tool calls into a pending write that carries no channel writes, only the
 * calls, and reads such writes back into per-task maps. The record's id is the task's id behind a
 * fixed prefix, its path is the bare task id, and the calls sit as an object under
 * "finished_calls" in its command.
 */
#include "finished_calls.hpp"

namespace vantorel::graph::detail {

namespace {

// Task ids begin with their step number, so no task's own writes carry this prefix.
constexpr std::string_view kPrefix = "finished-calls:";

}  // namespace

PendingWrite finished_calls_record(const std::string& task_id, const std::string& node,
                                   const FinishedCalls& calls, std::int64_t step) {
  PendingWrite record;
  // The prefix marks the record, and the bare id that follows it is what read_finished_calls()
  // files the calls under.
  record.task_id = std::string(kPrefix) + task_id;
  record.task_path = task_id;
  record.node_name = node;
  record.writes = json::array();
  json kept = json::object();
  for (const auto& [key, reply] : calls) kept[key] = reply;
  record.command = {{"finished_calls", std::move(kept)}};
  record.step = step;
  record.timestamp = checkpoint_now_ms();
  return record;
}

bool read_finished_calls(const PendingWrite& write,
                         std::map<std::string, FinishedCalls>& by_task) {
  // compare() on a shorter id looks only at what it has, so the result is nonzero and the write
  // counts as a task's own.
  if (write.task_id.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string task_id = write.task_id.substr(kPrefix.size());
  // A prefixed write whose command has the wrong shape is still claimed as a record, so it never
  // passes as a task write, but it adds nothing.
  if (!write.command.is_object()) return true;
  auto calls = write.command.find("finished_calls");
  if (calls == write.command.end() || !calls->is_object()) return true;
  // Records of one task merge; a key seen again keeps the later reply.
  for (const auto& [key, reply] : calls->items()) by_task[task_id][key] = reply;
  return true;
}

}  // namespace vantorel::graph::detail
