#include "vantorel/core/coroutine_warnings.hpp"

#include "subgraph_failure.hpp"

#include "execution.hpp"
#include "subgraph_progress.hpp"
#include "task_writes.hpp"

namespace vantorel::graph {

namespace detail {

namespace {

// Among a subgraph task's kept entries, which no other node shares: tool calls are kept under
// keys of their own form by the nodes that run them.
constexpr const char* kFailedRun = "_vantorel:failed_subgraph_run";

bool is_pause(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NodeInterrupt&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<const json> subgraph_to_continue(const RunContext& ctx) {
  const std::map<std::string, json>* kept = ctx.kept_across_retries.get();
  if (kept == nullptr) return ctx.paused_subgraph;
  auto failed = kept->find(kFailedRun);
  if (failed == kept->end()) return ctx.paused_subgraph;
  // Left after the pause it continued from, the failed run is the newer of the two.
  json resumed = {{"run", failed->second}};
  if (ctx.paused_subgraph) {
    if (auto answer = ctx.paused_subgraph->find("answer"); answer != ctx.paused_subgraph->end()) {
      resumed["answer"] = *answer;
    }
  }
  return std::make_shared<const json>(std::move(resumed));
}

void leave_subgraph_run(std::map<std::string, json>* kept, const std::exception_ptr& error,
                        json failed_run) {
  if (kept == nullptr) return;
  if (!error || is_pause(error)) {
    kept->erase(kFailedRun);
  } else if (!failed_run.is_null()) {
    (*kept)[kFailedRun] = std::move(failed_run);
  }
}

}  // namespace detail

json Execution::progress_record(const Progress& progress, const std::vector<Outcome>& outcomes,
                                json pause) const {
  detail::PausedSubgraph paused;
  paused.state = progress.state;
  paused.tasks = progress.tasks;
  paused.step = progress.step;
  paused.barriers = progress.barriers;
  for (std::size_t i = 0; i < progress.tasks.size(); ++i) {
    const PendingTask& task = progress.tasks[i];
    if (i < outcomes.size()) {
      const Outcome& outcome = outcomes[i];
      if (outcome.kind == Outcome::Kind::Done) {
        paused.finished.push_back(detail::to_pending_write(task, outcome.result, progress.step));
      } else if (outcome.finished_calls && !outcome.finished_calls->empty()) {
        paused.finished_calls[task.id] = *outcome.finished_calls;
      }
      continue;
    }
    // Not run in this step yet: what an earlier run of the step left.
    if (auto done = progress.finished.find(task.id); done != progress.finished.end()) {
      paused.finished.push_back(detail::to_pending_write(task, done->second, progress.step));
    } else if (auto calls = progress.finished_calls.find(task.id);
               calls != progress.finished_calls.end() && !calls->second.empty()) {
      paused.finished_calls[task.id] = calls->second;
    }
  }
  paused.applied = applied_record();
  return detail::paused_subgraph_record(paused, std::move(pause));
}

void Execution::keep_nested_progress(const Progress& progress,
                                     const std::vector<Outcome>& outcomes) {
  // No question is open: the record keeps the answers the unfinished tasks have had, and the
  // paused runs of subgraph tasks, which the answers to questions inside them still reach.
  failed_run_ = progress_record(progress, outcomes,
                                detail::pause_record({}, progress.answers, progress.subgraphs));
}

void Execution::stop_at(const Progress& progress, const std::string& where) {
  if (nested_ && stop_requested()) keep_nested_progress(progress, {});
  check_cancelled(where);
}

}  // namespace vantorel::graph
