#pragma once
// A task's result as a pending write, and back: what survives an interrupt or a crash in the
// store (and in the record of a paused subgraph run).

#include <cstdint>
#include <vector>

#include "vantorel/checkpoint/checkpoint.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/node.hpp"

namespace vantorel::graph::detail {

json channel_writes_to_json(const std::vector<ChannelWrite>& writes);
std::vector<ChannelWrite> channel_writes_from_json(const json& writes);

PendingWrite to_pending_write(const PendingTask& task, const NodeResult& result, std::int64_t step);
NodeResult from_pending_write(const PendingWrite& pending);

}  // namespace vantorel::graph::detail
