#pragma once
// Checkpoint records: one saved snapshot of a thread's graph state, and the writes of one task
// recorded against the checkpoint the task started from. Plain values; copies are independent.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::graph {

// The moment at which a checkpoint was taken.
enum class CheckpointPhase : std::int32_t {
  Before = 0,         // before the nodes in next_nodes run
  After = 1,          // after a step's writes were applied, more steps to come
  Completed = 2,      // the run ended normally
  NodeInterrupt = 3,  // a node paused the run; next_nodes still holds the paused step
  Updated = 4,        // made by an outside state update, not by a run
};

struct Checkpoint {
  std::string id;
  std::string thread_id;
  // {"<channel>": value} for every channel of the graph.
  json channel_values;
  // {"<channel>": version} with unsigned integer versions; a channel's version grows by one with
  // every step that writes it. A checkpoint saved by hand may keep a version over a new value, so
  // stores never take an unchanged version for an unchanged value.
  json channel_versions;
  std::string parent_id;
  std::string current_node;
  std::vector<std::string> next_nodes;
  CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
  // Barrier (join) name -> names of the predecessors that have already arrived.
  std::map<std::string, std::set<std::string>> barrier_state;
  // Free JSON. The engine keeps its own bookkeeping under the key "_vantorel".
  json metadata;
  std::int64_t step = 0;
  // Milliseconds since the Unix epoch (system clock).
  std::int64_t timestamp = 0;
  std::uint32_t schema_version = 4;
  // The channel values as the run's own immutable values, in place of channel_values (which is
  // then null). The engine fills this only for stores whose accepts_shared_values() is true, so
  // that saving a step copies no value a step did not change.
  std::vector<std::pair<std::string, std::shared_ptr<const json>>> shared_channel_values;

  // A new unique id: a version-7 UUID (48-bit millisecond time, then random bits) in its 36-char
  // text form, so ids made later in one process sort after earlier ones. Thread-safe.
  static std::string generate_id();
};

// One task's writes, recorded against the checkpoint the task started from.
struct PendingWrite {
  std::string task_id;
  std::string task_path;
  std::string node_name;
  json writes;   // [{"channel", "value", "mode"}...]
  json command;  // null, or {"goto", "updates"}
  json sends;    // null or [{"target_node", "input"}...]
  std::int64_t step = 0;
  std::int64_t timestamp = 0;
};

// Current system time in the unit of Checkpoint::timestamp.
std::int64_t checkpoint_now_ms();

}  // namespace vantorel::graph
