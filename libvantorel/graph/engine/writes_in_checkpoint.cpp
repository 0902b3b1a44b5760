/*
 * Stores a checkpoint's pending writes as a JSON array under the engine's metadata key, and reads
 * them back, but only when the store keeps none of its own; otherwise reads go straight to the
 * store. hold_writes changes only the checkpoint in memory, so it takes effect when that
 * checkpoint is saved afterwards. writes_of and writes_of_async then read the writes back on
 * resume.
 */
#include "vantorel/core/coroutine_warnings.hpp"

#include "writes_in_checkpoint.hpp"

namespace vantorel::graph::detail {

namespace {

constexpr const char* kEngineKey = "_vantorel";
constexpr const char* kWrites = "pending_writes";

json write_json(const PendingWrite& write) {
  return {{"task_id", write.task_id}, {"task_path", write.task_path},
          {"node", write.node_name},  {"writes", write.writes},
          {"command", write.command}, {"sends", write.sends},
          {"step", write.step},       {"timestamp", write.timestamp}};
}

// Missing members take empty or zero defaults, so a record with fewer fields still loads instead
// of throwing.
PendingWrite write_from(const json& record) {
  PendingWrite write;
  write.task_id = record.value("task_id", "");
  write.task_path = record.value("task_path", "");
  write.node_name = record.value("node", "");
  write.writes = record.value("writes", json::array());
  write.command = record.value("command", json());
  write.sends = record.value("sends", json());
  write.step = record.value("step", std::int64_t{0});
  write.timestamp = record.value("timestamp", std::int64_t{0});
  return write;
}

// Metadata that does not have the shape hold_writes writes gives no writes rather than an error.
// Array members that are not objects are skipped.
std::vector<PendingWrite> held_writes(const Checkpoint& checkpoint) {
  std::vector<PendingWrite> writes;
  if (!checkpoint.metadata.is_object()) return writes;
  auto engine = checkpoint.metadata.find(kEngineKey);
  if (engine == checkpoint.metadata.end() || !engine->is_object()) return writes;
  auto held = engine->find(kWrites);
  if (held == engine->end() || !held->is_array()) return writes;
  for (const json& record : *held) {
    if (record.is_object()) writes.push_back(write_from(record));
  }
  return writes;
}

}  // namespace

void hold_writes(const CheckpointStore& store, Checkpoint& checkpoint,
                 std::vector<PendingWrite>& writes) {
  if (store.keeps_pending_writes()) return;
  // A non-object metadata value is replaced by an empty object, discarding what it held, so the
  // engine key can be set.
  if (!checkpoint.metadata.is_object()) checkpoint.metadata = json::object();
  json& engine = checkpoint.metadata[kEngineKey];
  if (!engine.is_object()) engine = json::object();
  // An empty set removes any writes held before, so the record carries only the current set and
  // never a stale one.
  if (writes.empty()) {
    engine.erase(kWrites);
    return;
  }
  json held = json::array();
  for (const PendingWrite& write : writes) held.push_back(write_json(write));
  engine[kWrites] = std::move(held);
  // Emptied to mark that the checkpoint record, not the caller's vector, now carries these writes.
  writes.clear();
}

std::vector<PendingWrite> writes_of(CheckpointStore& store, const Checkpoint& checkpoint) {
  if (!store.keeps_pending_writes()) return held_writes(checkpoint);
  return store.get_writes(checkpoint.thread_id, checkpoint.id);
}

asio::awaitable<std::vector<PendingWrite>> writes_of_async(CheckpointStore& store,
                                                           const Checkpoint& checkpoint) {
  if (!store.keeps_pending_writes()) co_return held_writes(checkpoint);
  co_return co_await store.get_writes_async(checkpoint.thread_id, checkpoint.id);
}

}  // namespace vantorel::graph::detail
