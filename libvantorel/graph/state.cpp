#include "vantorel/graph/state.hpp"

#include <stdexcept>

#include "vantorel/graph/registry.hpp"

namespace vantorel::graph {

namespace {
const json& null_json() {
  static const json kNull;
  return kNull;
}
}  // namespace

json GraphState::get(const std::string& channel) const {
  const json* value = find(channel);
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

void GraphState::declare(const std::string& channel, json initial) {
  if (channels_.count(channel) != 0) return;
  channels_.emplace(channel, Channel{std::make_shared<json>(std::move(initial)), 0, true});
}

void GraphState::set(const std::string& channel, json value) {
  store(channel, std::make_shared<json>(std::move(value)), true);
}

void GraphState::set_shared(const std::string& channel, std::shared_ptr<const json> value) {
  if (!value) value = std::shared_ptr<const json>(&null_json(), [](const json*) {});
  store(channel, std::move(value), false);
}

void GraphState::store(const std::string& channel, std::shared_ptr<const json> value, bool owned) {
  auto [it, inserted] = channels_.try_emplace(channel, Channel{value, 0, owned});
  if (!inserted) {
    it->second.value = std::move(value);
    it->second.owned = owned;
  }
  ++it->second.version;
  ++global_version_;
}

void GraphState::apply(const ChannelWrite& write, const std::string& reducer) {
  if (write.mode == ChannelWrite::Mode::OVERWRITE) {
    set(write.channel, write.value);
    return;
  }
  // A value no other state or checkpoint shares is this state's alone: reducing into it in place
  // keeps appending to a long list O(1) per item instead of a copy of the list per write. Only
  // an owned value was created non-const, so only it may be changed through the const_cast.
  if (auto it = channels_.find(write.channel); it != channels_.end() && it->second.owned &&
      it->second.value.use_count() == 1 &&
      ReducerRegistry::instance().append_in_place(
          reducer, const_cast<json&>(*it->second.value), write.value)) {
    ++it->second.version;
    ++global_version_;
    return;
  }
  const json* current = find(write.channel);
  set(write.channel,
      ReducerRegistry::instance().reduce(reducer, current ? *current : null_json(), write.value));
}

GraphState GraphState::deserialize(const json& snapshot) {
  if (!snapshot.is_object() || !snapshot.contains("channels") ||
      !snapshot["channels"].is_object()) {
    throw std::invalid_argument(
        "graph state snapshot must be an object with a \"channels\" object, as "
        "GraphState::serialize() writes it");
  }
  GraphState state;
  const json empty = json::object();
  const json& versions = snapshot.contains("versions") && snapshot["versions"].is_object()
                             ? snapshot["versions"]
                             : empty;
  for (const auto& [name, value] : snapshot["channels"].items()) {
    std::uint64_t version = 0;
    if (auto it = versions.find(name); it != versions.end() && it->is_number_unsigned()) {
      version = it->get<std::uint64_t>();
    } else if (it != versions.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
      version = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    state.channels_.emplace(name, Channel{std::make_shared<json>(value), version, true});
    state.global_version_ += version;
  }
  return state;
}

}  // namespace vantorel::graph
