#include "vantorel/core/coroutine_warnings.hpp"

// A subgraph is run like the top level, inside the task of the node that names it: its steps
// come out of the run's one step budget, and its result reaches the parent as the writes its
// steps made, which the parent applies through its own reducers like any node's.

#include "execution.hpp"

#include <exception>
#include <stdexcept>

#include "subgraph_failure.hpp"

namespace vantorel::graph {

namespace {

// The sink of a subgraph run: its nodes' events reach the caller named by their path, as the
// run's trace names them, so that no event of an inner node passes for one of a namesake.
EventSink named_by_path(const EventSink& sink, const std::string& prefix) {
  if (!sink) return {};
  return [sink, prefix](const GraphEvent& event) {
    if (event.node_name.empty()) return sink(event);
    GraphEvent named = event;
    named.node_name = prefix + event.node_name;
    sink(named);
  };
}

}  // namespace

asio::awaitable<NodeResult> Execution::run_subgraph(const std::string& name, NodeInput input) {
  auto it = graph_.subgraphs.find(name);
  if (it == graph_.subgraphs.end() || !it->second) {
    throw std::runtime_error("vantorel: node '" + input.ctx.node_name + "' runs subgraph '" +
                             name + "', which the definition does not declare under "
                             "\"subgraphs\"");
  }
  RunConfig child_config = config_;
  child_config.usage.reset();
  // The subgraph stops with its task: a failing sibling cancels the task's token.
  if (input.ctx.cancel_token) child_config.cancel_token = input.ctx.cancel_token;
  const std::string prefix = input.ctx.node_name + "/";
  // This run's stop encloses the subgraph's, and tells why both stopped.
  Execution child(engine_, *it->second, child_config, metadata_, named_by_path(sink_, prefix),
                  false, totals_,
                  RunStop::make(child_config.cancel_token, metadata_.deadline, stop_));
  child.parent_ = this;
  child.path_ = path_;
  child.path_.push_back(input.ctx.node_name);
  NodeResult result;
  std::exception_ptr ended;
  try {
    result.writes = co_await child.run_nested(input.state, input.ctx.resume_value,
                                              input.ctx.answers, input.ctx.step,
                                              detail::subgraph_to_continue(input.ctx));
  } catch (...) {
    ended = std::current_exception();
  }
  detail::leave_subgraph_run(input.ctx.kept_across_retries.get(), ended,
                             std::move(child.failed_run_));
  // The nodes that ran inside are in the trace however the subgraph ended, as their events are.
  {
    std::lock_guard lock(trace_mutex_);
    for (const std::string& node : child.trace_) trace_.push_back(prefix + node);
  }
  if (ended) std::rethrow_exception(ended);
  co_return result;
}

asio::awaitable<std::vector<ChannelWrite>> Execution::run_nested(
    GraphState state, std::optional<json> resume_value, std::map<std::string, json> answers,
    std::int32_t step, std::shared_ptr<const json> paused) {
  for (const ChannelSpec& channel : graph_.channels) state.declare(channel.name, channel.initial);
  nested_ = true;
  Progress progress;
  if (paused) {
    continue_paused(progress, *paused);
  } else {
    // Only a pause recorded before subgraphs kept their progress hands a subgraph that starts
    // afresh an answer.
    answers_every_step_ = resume_value.has_value() || !answers.empty();
    nested_answers_ = std::move(answers);
    progress.state = std::move(state);
    progress.step = step;
    progress.answer_for_all = std::move(resume_value);
    progress.tasks = start_tasks(progress.state, step);
  }
  RunResult result = co_await drive(std::move(progress));
  if (result.interrupted) throw std::move(*nested_interrupt_);
  co_return writes_made_.take();
}

const std::string& Execution::reducer_for(const std::string& channel) const {
  if (const ChannelSpec* spec = graph_.channel(channel)) return spec->reducer;
  if (parent_ != nullptr) return parent_->reducer_for(channel);
  return graph_.reducer_for(channel);
}

bool Execution::take_step() { return totals_->steps_left.fetch_sub(1) > 0; }

}  // namespace vantorel::graph
