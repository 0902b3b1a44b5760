#pragma once
// A subgraph run that ends with an error (a failed step, or the run's stop between its steps)
// leaves its progress with its task, among the task's kept entries
// (RunContext::kept_across_retries): the enclosing level saves them as it saves a failed tool
// batch's finished calls, so a retry or a later resume of the task continues the subgraph where
// it failed, and nothing it finished runs again.

#include <exception>
#include <map>
#include <memory>
#include <string>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/node.hpp"

namespace vantorel::graph::detail {

// The subgraph run a subgraph node's task continues: the one its last failed attempt left, else
// the one it paused with; null: the subgraph starts from its START. An answer addressed to a
// question inside the subgraph goes with it either way.
std::shared_ptr<const json> subgraph_to_continue(const RunContext& ctx);

// After an attempt of a subgraph node's task that ended with `error` (none: it finished): a
// failed attempt leaves `failed_run` (null: nothing to leave, what was left stays); a pause or a
// finish drops what an earlier attempt left, the pause's own record being newer.
void leave_subgraph_run(std::map<std::string, json>* kept, const std::exception_ptr& error,
                        json failed_run);

}  // namespace vantorel::graph::detail
