#pragma once
// The finished tool calls of a task whose batch did not complete (a later call failed, or the
// run stopped between calls), saved as a record among the pending writes of the checkpoint the
// task's step runs from: a resume of that step, in any process, hands them back to the task, so
// that no call that finished runs again. Records are told from a task's own writes by their id.

#include <map>
#include <string>

#include "vantorel/checkpoint/checkpoint.hpp"
#include "vantorel/core/json.hpp"

namespace vantorel::graph::detail {

using FinishedCalls = std::map<std::string, json>;  // by the node's key of each call

PendingWrite finished_calls_record(const std::string& task_id, const std::string& node,
                                   const FinishedCalls& calls, std::int64_t step);

// True for a record finished_calls_record() made; adds its calls to `by_task` under its task.
bool read_finished_calls(const PendingWrite& write,
                         std::map<std::string, FinishedCalls>& by_task);

}  // namespace vantorel::graph::detail
