#pragma once
// The state of one run: named channels, each with a value and a version counter.
//
// Channel values are immutable once stored and shared between copies of a state, so copying a
// GraphState (for a checkpoint, for a Send's private view, for a step's snapshot) costs one
// reference per channel and never copies a value. A write replaces the channel's value with a
// new one.
//
// Nodes and conditions see a GraphState only through its const operations. Concurrent calls of
// const operations are safe; a state must not be changed while others read it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/graph/conversation_cache.hpp"
#include "vantorel/graph/types.hpp"
#include "vantorel/graph/value_form.hpp"

namespace vantorel {
struct ChatMessage;
}

namespace vantorel::graph {

// The member of a run's output where the engine reports on the run ("max_steps_exhausted"): no
// channel may take its name, or a value could pass for the engine's report.
inline constexpr const char* kEngineOutputKey = "_vantorel";
// Throws std::invalid_argument when `channel` is kEngineOutputKey; `writer` says who wrote it
// ("RunConfig.input", "node 'x'", "update_state").
void refuse_reserved_channel(const std::string& channel, const std::string& writer);

class GraphState {
 public:
  struct Channel {
    std::shared_ptr<const json> value;  // never null
    std::uint64_t version = 0;          // writes applied to this channel
    // The value was made by a state (not handed in by set_shared), so while no other state or
    // checkpoint shares it, a reducer may change it in place.
    bool owned = false;
    // The chat messages parsed from an array value so far; shared like the value. Null for a
    // value that is not an array.
    std::shared_ptr<ConversationCache> conversation;
    // Forms that readers outside the engine made of an array or object value; shared like the
    // value. Null for other values.
    std::shared_ptr<ValueFormSlot> forms;
  };

  GraphState() = default;

  // The channel's value, or null for a channel the state does not have.
  json get(const std::string& channel) const;

  // The channel's value in place, or nullptr; valid until the channel is next written.
  const json* find(const std::string& channel) const;

  bool has_channel(const std::string& channel) const;

  // The "messages" channel parsed as chat messages; items that are not message objects are
  // skipped, a missing or non-array channel gives an empty list.
  std::vector<ChatMessage> get_messages() const;

  // The messages of `channel` as get_messages() parses them, lent for one model call with `lead`
  // as a system message in front when the conversation does not begin with one (see
  // ConversationCache::lend). A channel that only grows by appends is parsed once per message.
  ConversationLoan lend_messages(const std::string& channel, const std::string& lead) const;

  // {"channels": {name: value}, "versions": {name: version}, "global_version": n}. The inverse
  // of deserialize().
  json serialize() const;

  // Names in sorted order.
  std::vector<std::string> channel_names() const;

  // 0 for a channel the state does not have.
  std::uint64_t channel_version(const std::string& channel) const;

  // The sum of all channel versions: it changes whenever any channel is written.
  std::uint64_t global_version() const noexcept { return global_version_; }

  const std::map<std::string, Channel>& channels() const noexcept { return channels_; }

  // Adds a channel holding `initial` at version 0; an existing channel is left unchanged.
  void declare(const std::string& channel, json initial = json());

  // Stores `value` as the channel's new value (adding the channel when needed) and counts one
  // write.
  void set(const std::string& channel, json value);
  void set_shared(const std::string& channel, std::shared_ptr<const json> value);

  // Applies one write: OVERWRITE stores the value, REDUCE stores what the reducer named
  // `reducer` makes of the current value (null for a new channel) and the written one. Throws
  // what the reducer throws, and std::invalid_argument for a reducer that is not registered;
  // the state is unchanged then.
  void apply(const ChannelWrite& write, const std::string& reducer);

  // {name: value} for every channel, moving each value that no other state or checkpoint shares
  // instead of copying it. Leaves the state without channels.
  json take_values();

  // Rebuilds a state from serialize()'s form. Throws std::invalid_argument when `snapshot` has
  // another shape.
  static GraphState deserialize(const json& snapshot);

 private:
  void store(const std::string& channel, std::shared_ptr<const json> value, bool owned);
  static Channel make_channel(std::shared_ptr<const json> value, std::uint64_t version, bool owned);

  std::map<std::string, Channel> channels_;
  std::uint64_t global_version_ = 0;
};

}  // namespace vantorel::graph
