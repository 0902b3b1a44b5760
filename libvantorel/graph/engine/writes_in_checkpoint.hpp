#pragma once
// Pending writes kept inside a checkpoint's own record, for a store that keeps none of its own
// (CheckpointStore::keeps_pending_writes() false): the finished tasks of a paused step and the
// finished calls of a failed one then survive as they do with any other store, and a resume
// reads them back the same way. Kept under the engine's metadata key.

#include <asio/awaitable.hpp>

#include <vector>

#include "vantorel/checkpoint/checkpoint.hpp"
#include "vantorel/checkpoint/checkpoint_store.hpp"

namespace vantorel::graph::detail {

// For a store that keeps no pending writes, moves `writes` into `checkpoint`'s record, which
// then holds those alone, and leaves `writes` empty; else does nothing.
void hold_writes(const CheckpointStore& store, Checkpoint& checkpoint,
                 std::vector<PendingWrite>& writes);

// The pending writes of `checkpoint`: the store's own, or those its record holds.
std::vector<PendingWrite> writes_of(CheckpointStore& store, const Checkpoint& checkpoint);
asio::awaitable<std::vector<PendingWrite>> writes_of_async(CheckpointStore& store,
                                                           const Checkpoint& checkpoint);

}  // namespace vantorel::graph::detail
