#pragma once
// What a graph node is and what it sees: the per-run context, the input of one dispatch, the
// result a node hands back, and the interrupt a node throws to pause its run for a human.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/state.hpp"
#include "vantorel/graph/store.hpp"
#include "vantorel/graph/types.hpp"

namespace vantorel::graph {

class CancelToken;
struct RunServices;

// Per-run dispatch metadata, built and owned by the engine; nodes read it through NodeInput.
struct RunContext {
  std::shared_ptr<CancelToken> cancel_token;         // empty when the caller did not opt in
  std::uint64_t model_token_budget = 0;              // 0: no ceiling
  std::string run_id;
  std::shared_ptr<CancelToken> budget_cancel_token;  // cancelled when the budget runs out
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string trace_id;
  std::string thread_id;
  std::int32_t step = 0;                             // current super-step
  StreamMode stream_mode = StreamMode::ALL;
  // The human's answer when resuming: only the task whose question was surfaced gets it; every
  // other task that paused in the same step runs with none and asks again.
  std::optional<json> resume_value;
  // The answers this task has had to questions that carry a key (NodeInterrupt::question), this
  // resume's included: a node that asks several questions one pause at a time (a tool gate over a
  // batch of calls) finds each earlier answer under its key. Empty for a run resumed from a
  // checkpoint that recorded no keyed question: then resume_value answers every question.
  std::map<std::string, json> answers;
  // Entries a node keeps across the attempts of one task (a retry of a failed dispatch, and a
  // later resume of a task whose attempts all failed: the engine saves them with the checkpoint),
  // by the node's own keys; shared by the task's attempts only. Empty outside a run's tasks.
  std::shared_ptr<std::map<std::string, json>> kept_across_retries;
  // For a subgraph node's task: the subgraph run it paused with, to be continued where it
  // paused ({"run": its record, "answer": the resume value addressed to a question inside it,
  // if any}); null: the subgraph starts from its START.
  std::shared_ptr<const json> paused_subgraph;
  std::shared_ptr<Store> store;                      // long-term memory; may be empty
  std::string node_name;                             // the node being dispatched
  std::string owner_scope;
  const RunServices* services = nullptr;             // the engine's services for this run
};

// The input of one dispatch. Every member is borrowed from the engine and valid only until the
// node's run() completes.
struct NodeInput {
  const GraphState& state;
  const RunContext& ctx;
  const EventSink* stream_cb = nullptr;  // null when the run does not stream
};

// What one dispatch produced: channel writes, an optional routing override and fan-out sends.
struct NodeResult {
  std::vector<ChannelWrite> writes;
  std::optional<Command> command;
  std::vector<Send> sends;
};

// A graph node. The engine owns each node solely, dispatches it through run() (possibly from
// several threads for parallel branches of the same step, never concurrently for one node
// unless Sends target it), and destroys it with the compiled graph.
class GraphNode {
 public:
  virtual ~GraphNode() = default;
  virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;
  virtual std::string get_name() const = 0;
  // Whether the node holds a process-wide lock for most of its run, as a node written in Python
  // holds the interpreter lock. Siblings that do run one after another on the run's own thread
  // while the others use the worker pool, so that the lock is not passed back and forth between
  // workers.
  virtual bool holds_process_lock() const { return false; }
};

// Thrown by a node to pause the run with a checkpoint. The run reports `value`; resuming hands
// the human's answer back to the node as RunContext::resume_value.
class NodeInterrupt : public std::runtime_error {
 public:
  NodeInterrupt(std::string reason, json value, std::string node = {})
      : std::runtime_error(reason),
        reason(std::move(reason)),
        value(std::move(value)),
        node(std::move(node)) {}

  std::string reason;
  json value;
  std::string node;  // the interrupting node, when the engine knows it
  // A key naming the question within its node, set by a node that asks several (one per gated
  // tool call); its answer reaches the node again under this key in RunContext::answers.
  std::string question;
  // What a gated tool call's question was shown about: {"id": the call's id, "digest": a digest
  // of its name and arguments}; null for other questions. Recorded with the question, so that an
  // answer never reaches a call edited since.
  json call;
  // The node's other questions still open, each {"question", "value": {"value", "reason"}} and
  // "call" or "path" as above and below: recorded with the pause, asked one at a time.
  json also_open = json::array();
  // Set by a subgraph node: the task ids, level by level below the node, down to the task that
  // asked, and the subgraph's paused run, which the parent's checkpoint keeps so that a resume
  // continues inside the subgraph where it paused.
  std::vector<std::string> path;
  json paused_run;
};

}  // namespace vantorel::graph
