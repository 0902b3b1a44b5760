/*
 * Holds the graph's channels and applies node writes to them. Each channel is a JSON value behind
 * a shared pointer, with a version and caches built from that value. Every replacement goes
 * through store(), which rebuilds the caches and bumps both the channel's version and the global
 * version. apply() instead grows an array in place when the unreplaced built-in append handles the
 * write. serialize and deserialize carry values and versions through a snapshot, and take_values
 * empties the state, moving out what it can.
 */
#include "vantorel/graph/state.hpp"

#include <stdexcept>

#include "vantorel/graph/registry.hpp"

namespace vantorel::graph {

namespace {
const json& null_json() {
  // One default-constructed null shared by every caller, so an absent value can be referenced or
  // pointed to without allocating.
  static const json kNull;
  return kNull;
}
}  // namespace

void refuse_reserved_channel(const std::string& channel, const std::string& writer) {
  // Only the engine's own output key is refused; every other channel name passes.
  if (channel != kEngineOutputKey) return;
  throw std::invalid_argument(std::string("vantorel: ") + writer + " writes the channel \"" +
                              kEngineOutputKey + "\", which the engine reserves for its own "
                              "report in the run's output; use another channel name");
}

json GraphState::get(const std::string& channel) const {
  const json* value = find(channel);
  // Returns a copy; find avoids the copy. An absent channel gives null here and nullptr from find.
  return value ? *value : json();
}

const json* GraphState::find(const std::string& channel) const {
  auto it = channels_.find(channel);
  return it == channels_.end() ? nullptr : it->second.value.get();
}

bool GraphState::has_channel(const std::string& channel) const {
  return channels_.count(channel) != 0;
}

json GraphState::serialize() const {
  json channels = json::object();
  json versions = json::object();
  for (const auto& [name, channel] : channels_) {
    append_new_member(channels, name, *channel.value);
    append_new_member(versions, name, channel.version);
  }
  json out = json::object();
  append_new_member(out, "channels", std::move(channels));
  append_new_member(out, "versions", std::move(versions));
  append_new_member(out, "global_version", global_version_);
  return out;
}

std::vector<std::string> GraphState::channel_names() const {
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const auto& entry : channels_) names.push_back(entry.first);
  return names;
}

std::uint64_t GraphState::channel_version(const std::string& channel) const {
  auto it = channels_.find(channel);
  return it == channels_.end() ? 0 : it->second.version;
}

GraphState::Channel GraphState::make_channel(std::shared_ptr<const json> value,
                                             std::uint64_t version, bool owned) {
  // owned records that the state created this value itself, the only case in which it may later be
  // changed through const_cast.
  Channel channel{std::move(value), version, owned, nullptr, nullptr};
  if (channel.value->is_array()) {
    channel.conversation = std::make_shared<ConversationCache>(channel.value.get());
  }
  // Arrays get both a conversation cache and a form slot, objects only a form slot, and scalars
  // neither.
  if (channel.value->is_array() || channel.value->is_object()) {
    channel.forms = std::make_shared<ValueFormSlot>(channel.value.get());
  }
  return channel;
}

void GraphState::declare(const std::string& channel, json initial) {
  // An existing channel is left as it is. A new one starts at version 0 without touching the
  // global version, so declaring a channel does not count as a write.
  if (channels_.count(channel) != 0) return;
  channels_.emplace(channel, make_channel(std::make_shared<json>(std::move(initial)), 0, true));
}

void GraphState::set(const std::string& channel, json value) {
  store(channel, std::make_shared<json>(std::move(value)), true);
}

void GraphState::set_shared(const std::string& channel, std::shared_ptr<const json> value) {
  // A null pointer becomes the shared null with a no-op deleter, so every channel's value can
  // always be dereferenced.
  if (!value) value = std::shared_ptr<const json>(&null_json(), [](const json*) {});
  // Marked not owned because the caller may share the value, so apply copies it before appending.
  store(channel, std::move(value), false);
}

void GraphState::store(const std::string& channel, std::shared_ptr<const json> value, bool owned) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    // A new channel is created at version 0 and bumped to 1 below; a replaced channel keeps its
    // count, so versions never go back.
    it = channels_.emplace(channel, make_channel(std::move(value), 0, owned)).first;
  } else {
    const std::uint64_t version = it->second.version;
    it->second = make_channel(std::move(value), version, owned);
  }
  ++it->second.version;
  ++global_version_;
}

void GraphState::apply(const ChannelWrite& write, const std::string& reducer) {
  if (write.mode == ChannelWrite::Mode::OVERWRITE) {
    set(write.channel, write.value);
    return;
  }
  // Appending to a list changes only its end, so the reducer's result is built in place: in the
  // value itself when no other state or checkpoint shares it (O(1) per item instead of a copy of
  // the list per write), else in a copy. Only an owned value was created non-const, so only it
  // may be changed through the const_cast. The parsed conversation stays right for the longer list.
  const ReducerRegistry& registry = ReducerRegistry::instance();
  if (auto it = channels_.find(write.channel); it != channels_.end() &&
      it->second.value->is_array() && registry.is_builtin_append(reducer)) {
    Channel& slot = it->second;
    // The address before any copy, handed to the caches' follow so they can carry over to the
    // grown value; when follow refuses, a fresh cache is built.
    const json* before = slot.value.get();
    if (!slot.owned || slot.value.use_count() != 1) {
      slot.value = std::make_shared<json>(*slot.value);
      slot.owned = true;
    }
    registry.append_in_place(reducer, const_cast<json&>(*slot.value), write.value);
    if (!slot.conversation || !slot.conversation->follow(before, slot.value.get())) {
      slot.conversation = std::make_shared<ConversationCache>(slot.value.get());
    }
    if (!slot.forms || !slot.forms->follow(before, slot.value.get())) {
      slot.forms = std::make_shared<ValueFormSlot>(slot.value.get());
    }
    ++slot.version;
    ++global_version_;
    return;
  }
  // Every other write passes the current value, or null for a new channel, to the named reducer by
  // const reference, and the result replaces the channel through set. Example: a host-registered
  // "append" always takes this path.
  const json* current = find(write.channel);
  set(write.channel,
      ReducerRegistry::instance().reduce(reducer, current ? *current : null_json(), write.value));
}

json GraphState::take_values() {
  json out = json::object();
  // Room for an engine marker too: adding a member to a full object copies every value in it.
  out.get_ref<json::object_t&>().reserve(channels_.size() + 1);
  for (auto& [name, slot] : channels_) {
    // Only an owned value was created non-const, so only it may be moved from.
    if (slot.owned && slot.value.use_count() == 1) {
      append_new_member(out, name, std::move(const_cast<json&>(*slot.value)));
    } else {
      append_new_member(out, name, *slot.value);
    }
  }
  // The channels are dropped right after, so no moved-from value is read again; the state is left
  // empty with global version 0.
  channels_.clear();
  global_version_ = 0;
  return out;
}

GraphState GraphState::deserialize(const json& snapshot) {
  if (!snapshot.is_object() || !snapshot.contains("channels") ||
      !snapshot["channels"].is_object()) {
    throw std::invalid_argument(
        "graph state snapshot must be an object with a \"channels\" object, as "
        "GraphState::serialize() writes it");
  }
  GraphState state;
  // A missing or non-object versions member gives every channel version 0.
  const json empty = json::object();
  const json& versions = snapshot.contains("versions") && snapshot["versions"].is_object()
                             ? snapshot["versions"]
                             : empty;
  for (const auto& [name, value] : snapshot["channels"].items()) {
    std::uint64_t version = 0;
    // Only non-negative integers are read, and a negative signed value, fraction or absent version
    // becomes 0. Example: versions {"a":3,"b":-1} gives a 3 and b 0.
    if (auto it = versions.find(name); it != versions.end() && it->is_number_unsigned()) {
      version = it->get<std::uint64_t>();
    } else if (it != versions.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
      version = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    state.channels_.emplace(name, make_channel(std::make_shared<json>(value), version, true));
    // The global version is rebuilt as the sum of channel versions, so 3 and 2 give 5; the
    // snapshot's global_version member is not read.
    state.global_version_ += version;
  }
  return state;
}

}  // namespace vantorel::graph
