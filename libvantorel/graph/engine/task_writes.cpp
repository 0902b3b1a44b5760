/*
 * Converts channel writes and node results to and from the json kept in pending writes, so a
 * task's finished result can be stored and later replayed as a NodeResult. Each write keeps its
 * channel, its value and a mode of "overwrite" or "reduce". A command keeps its goto target and
 * its updates, and each send keeps its target node and input. The reader fills in defaults for
 * missing keys.
 */
#include "task_writes.hpp"

namespace vantorel::graph::detail {

json channel_writes_to_json(const std::vector<ChannelWrite>& channel_writes) {
  json writes = json::array();
  for (const ChannelWrite& write : channel_writes) {
    writes.push_back({{"channel", write.channel},
                      {"value", write.value},
                      {"mode", write.mode == ChannelWrite::Mode::OVERWRITE ? "overwrite" : "reduce"}});
  }
  return writes;
}

std::vector<ChannelWrite> channel_writes_from_json(const json& writes) {
  std::vector<ChannelWrite> out;
  // Anything other than an array reads as no writes.
  if (!writes.is_array()) return out;
  for (const json& item : writes) {
    ChannelWrite write;
    // A missing channel reads as an empty name; a missing value keeps the default.
    write.channel = item.value("channel", "");
    if (auto it = item.find("value"); it != item.end()) write.value = *it;
    // The comparison is exact, so "OVERWRITE" or a missing mode both read as REDUCE.
    write.mode = item.value("mode", "reduce") == "overwrite" ? ChannelWrite::Mode::OVERWRITE
                                                            : ChannelWrite::Mode::REDUCE;
    out.push_back(std::move(write));
  }
  return out;
}

PendingWrite to_pending_write(const PendingTask& task, const NodeResult& result, std::int64_t step) {
  PendingWrite pending;
  pending.task_id = task.id;
  pending.task_path = task.node;
  pending.node_name = task.node;
  pending.writes = channel_writes_to_json(result.writes);
  // Without a command, pending.command keeps its default, and from_pending_write builds a Command
  // only when the stored one is an object.
  if (result.command) {
    pending.command = {{"goto", result.command->goto_node},
                       {"updates", channel_writes_to_json(result.command->updates)}};
  }
  // With no sends the field keeps its default, and reading checks is_array before looking at it.
  if (!result.sends.empty()) {
    pending.sends = json::array();
    for (const Send& send : result.sends) {
      pending.sends.push_back({{"target_node", send.target_node}, {"input", send.input}});
    }
  }
  pending.step = step;
  // The timestamp is taken when the result is converted, not when the task ran.
  pending.timestamp = checkpoint_now_ms();
  return pending;
}

NodeResult from_pending_write(const PendingWrite& pending) {
  NodeResult result;
  result.writes = channel_writes_from_json(pending.writes);
  if (pending.command.is_object()) {
    Command command;
    command.goto_node = pending.command.value("goto", "");
    if (auto it = pending.command.find("updates"); it != pending.command.end()) {
      command.updates = channel_writes_from_json(*it);
    }
    result.command = std::move(command);
  }
  if (pending.sends.is_array()) {
    for (const json& item : pending.sends) {
      Send send;
      send.target_node = item.value("target_node", "");
      if (auto it = item.find("input"); it != item.end()) send.input = *it;
      // The source node is not stored with a send; it comes back from the pending write's node
      // name.
      send.source_node = pending.node_name;
      result.sends.push_back(std::move(send));
    }
  }
  return result;
}

}  // namespace vantorel::graph::detail
