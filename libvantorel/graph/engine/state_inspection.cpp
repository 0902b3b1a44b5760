// Reading, editing and forking a thread's checkpointed state from outside a run. Every change is
// a new checkpoint: nothing stored is rewritten, so history keeps what each edit replaced.

#include <stdexcept>

#include "vantorel/graph/engine.hpp"
#include "writes_in_checkpoint.hpp"

namespace vantorel::graph {

namespace {

CheckpointStore& require_store(const std::shared_ptr<CheckpointStore>& store,
                               const char* operation) {
  if (!store) {
    throw std::runtime_error(std::string("vantorel: ") + operation +
                             " needs a checkpoint store; call engine.set_checkpoint_store() "
                             "(for example with InMemoryCheckpointStore()) first");
  }
  return *store;
}

// The pending writes of a checkpoint belong to its next step (the finished tasks of a step that
// was interrupted, or cut short by a crash): a checkpoint that stands in for it (an edited or
// forked copy) carries them, so a resume does not run finished tasks again.
std::vector<PendingWrite> carried_writes(CheckpointStore& store, const Checkpoint& from) {
  if (from.next_nodes.empty()) return {};
  return detail::writes_of(store, from);
}

void save_carrying(CheckpointStore& store, Checkpoint& checkpoint, std::vector<PendingWrite> writes,
                   const std::string& expected_latest) {
  detail::hold_writes(store, checkpoint, writes);
  store.save_if_latest(checkpoint, writes, expected_latest);
}

void carry_pause(const Checkpoint& from, Checkpoint& to) {
  constexpr const char* kEngineKey = "_vantorel";
  if (!from.metadata.is_object()) return;
  auto engine = from.metadata.find(kEngineKey);
  if (engine == from.metadata.end() || !engine->is_object()) return;
  for (const char* key : {"interrupt", "open_questions", "answers", "subgraphs"}) {
    if (auto it = engine->find(key); it != engine->end()) to.metadata[kEngineKey][key] = *it;
  }
}

}  // namespace

std::optional<json> GraphEngine::get_state(const std::string& thread_id) const {
  const std::shared_ptr<CheckpointStore> store = checkpoint_store();
  if (!store) return std::nullopt;
  std::optional<Checkpoint> latest = store->load_latest(thread_id);
  if (!latest) return std::nullopt;
  const GraphState state = state_from_checkpoint(*latest);
  json channels = json::object();
  for (const auto& [name, channel] : state.channels()) {
    json entry = json::object();
    append_new_member(entry, "value", *channel.value);
    append_new_member(entry, "version", channel.version);
    append_new_member(channels, name, std::move(entry));
  }
  json out = json::object();
  append_new_member(out, "channels", std::move(channels));
  append_new_member(out, "checkpoint_id", latest->id);
  append_new_member(out, "step", latest->step);
  append_new_member(out, "next_nodes", latest->next_nodes);
  return out;
}

std::vector<Checkpoint> GraphEngine::get_state_history(const std::string& thread_id,
                                                       int limit) const {
  const std::shared_ptr<CheckpointStore> store = checkpoint_store();
  if (!store || limit == 0) return {};
  return store->list(thread_id, limit);
}

std::string GraphEngine::update_state(const std::string& thread_id, const json& values,
                                      const std::string& as_node) {
  if (!values.is_object()) {
    throw std::invalid_argument("vantorel: update_state takes {channel_name: value}, not " +
                                std::string(values.type_name()));
  }
  std::vector<ChannelWrite> writes;
  writes.reserve(values.size());
  for (const auto& [channel, value] : values.items()) writes.push_back({channel, value});
  return update_state_writes(thread_id, writes, as_node);
}

std::string GraphEngine::update_state_writes(const std::string& thread_id,
                                             const std::vector<ChannelWrite>& writes,
                                             const std::string& as_node) {
  const std::shared_ptr<CheckpointStore> share = checkpoint_store();
  CheckpointStore& store = require_store(share, "update_state");
  if (thread_id.empty()) throw std::invalid_argument("vantorel: update_state needs a thread_id");
  ThreadClaim claim(share, thread_id, "update_state");
  std::optional<Checkpoint> latest = store.load_latest(thread_id);
  GraphState state = latest ? state_from_checkpoint(*latest) : initial_state();

  for (const ChannelWrite& write : writes) refuse_reserved_channel(write.channel, "update_state");
  // A misspelt channel is refused before anything is written, rather than stored beside the
  // graph's own channels where no node would ever read it.
  if (!graph_->channels.empty()) {
    for (const ChannelWrite& write : writes) {
      if (state.channels().count(write.channel) == 0) {
        std::string known;
        for (const ChannelSpec& spec : graph_->channels) {
          known += (known.empty() ? "" : ", ") + spec.name;
        }
        throw std::invalid_argument("vantorel: update_state: the graph has no channel '" +
                                    write.channel + "'; its channels are: " + known);
      }
    }
  }
  apply_writes(state, writes);

  const std::vector<PendingTask> next = latest ? tasks_of(*latest) : std::vector<PendingTask>{};
  const CheckpointPhase phase =
      latest && latest->interrupt_phase == CheckpointPhase::NodeInterrupt
          ? CheckpointPhase::NodeInterrupt
          : CheckpointPhase::Updated;
  Checkpoint checkpoint = make_checkpoint(state, thread_id, latest ? latest->id : std::string(),
                                          phase, next, latest ? latest->step : 0);
  checkpoint.current_node = as_node;
  if (latest) checkpoint.barrier_state = latest->barrier_state;
  checkpoint.metadata["source"] = "update";
  checkpoint.metadata["as_node"] = as_node;
  // Still paused: the edited copy keeps the questions the pause asked, so that a resume still
  // hands its answer to the question that was surfaced alone.
  if (phase == CheckpointPhase::NodeInterrupt) carry_pause(*latest, checkpoint);
  save_carrying(store, checkpoint,
                latest ? carried_writes(store, *latest) : std::vector<PendingWrite>{},
                latest ? latest->id : std::string());
  return checkpoint.id;
}

std::string GraphEngine::fork(const std::string& source_thread_id,
                              const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
  const std::shared_ptr<CheckpointStore> share = checkpoint_store();
  CheckpointStore& store = require_store(share, "fork");
  if (new_thread_id.empty() || new_thread_id == source_thread_id) {
    throw std::invalid_argument(
        "vantorel: fork needs a new_thread_id different from the source thread id");
  }
  std::optional<Checkpoint> source =
      checkpoint_id.empty() ? store.load_latest(source_thread_id) : store.load_by_id(checkpoint_id);
  if (!source) {
    throw std::runtime_error(
        checkpoint_id.empty()
            ? "vantorel: fork: thread '" + source_thread_id + "' has no checkpoint"
            : "vantorel: fork: checkpoint '" + checkpoint_id + "' is not in the checkpoint store");
  }
  if (source->thread_id != source_thread_id) {
    throw std::invalid_argument("vantorel: fork: checkpoint '" + checkpoint_id +
                                "' belongs to thread '" + source->thread_id + "', not '" +
                                source_thread_id + "'");
  }
  // Forking onto an existing thread would splice two unrelated histories together.
  if (store.load_latest(new_thread_id)) {
    throw std::invalid_argument("vantorel: fork: thread '" + new_thread_id +
                                "' already has checkpoints; choose a new thread id");
  }

  Checkpoint copy = *source;
  copy.id = Checkpoint::generate_id();
  copy.thread_id = new_thread_id;
  // The parent link crosses threads, so stores can share the unchanged channel values.
  copy.parent_id = source->id;
  copy.timestamp = checkpoint_now_ms();
  if (!copy.metadata.is_object()) copy.metadata = json::object();
  copy.metadata["source"] = "fork";
  copy.metadata["forked_from"] = {{"thread_id", source->thread_id}, {"checkpoint_id", source->id}};
  // Checked again as it is saved: another fork onto the same new thread may have got there first.
  save_carrying(store, copy, carried_writes(store, *source), std::string());
  return copy.id;
}

}  // namespace vantorel::graph
