#pragma once
// The small value records that travel between graph authors and the engine: the dependencies
// handed to compilation (NodeContext), channel writes, fan-out sends, routing commands, stream
// mode flags and stream events. All are plain values: copies are independent, and none is safe
// for concurrent mutation.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel {
class Provider;
class Tool;
}  // namespace vantorel

namespace vantorel::graph {

// Names of the two virtual nodes every graph has: edges leave START_NODE to enter the graph and
// reach END_NODE to finish it. Neither may be used as the name of a real node.
inline constexpr const char* START_NODE = "__start__";
inline constexpr const char* END_NODE = "__end__";

// Dependencies handed to graph compilation and to every node factory. Tools and provider are
// shared: a compiled graph and the caller may hold the same objects.
struct NodeContext {
  std::shared_ptr<Provider> provider;
  std::vector<std::shared_ptr<Tool>> tools;
  std::string model;
  std::string instructions;
  json extra_config;  // settings for particular node types; null when none were given
};

// A write to a named state channel.
struct ChannelWrite {
  enum class Mode : std::int32_t {
    REDUCE = 0,     // feed the value through the channel's reducer
    OVERWRITE = 1,  // replace the channel's value, ignoring the reducer
  };
  std::string channel;
  json value;
  Mode mode = Mode::REDUCE;
};

// A request to dispatch `target_node` once more, with an input of its own. Sends returned by
// one node in one step run in parallel.
struct Send {
  std::string target_node;
  json input;
  std::string source_node;  // the node that issued the send; filled in by the engine
};

// Routing override: apply `updates` and continue at `goto_node`, bypassing the node's edges.
struct Command {
  std::string goto_node;
  std::vector<ChannelWrite> updates;
};

// Flags choosing the events a streamed run emits. Any value from 0 to 255 is valid; ALL sets
// every bit, the three unnamed ones included.
enum class StreamMode : std::uint8_t {
  EVENTS = 1,    // node start and end, interrupts, errors
  TOKENS = 2,    // LLM tokens as they stream
  VALUES = 4,    // the whole state after each step
  UPDATES = 8,   // each node's channel writes
  DEBUG = 16,    // scheduling detail
  ALL = 255,
};

constexpr StreamMode operator|(StreamMode a, StreamMode b) noexcept {
  return static_cast<StreamMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr StreamMode operator&(StreamMode a, StreamMode b) noexcept {
  return static_cast<StreamMode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// Whether `mode` admits any of the bits of `flag`.
constexpr bool has_flag(StreamMode mode, StreamMode flag) noexcept {
  return (static_cast<std::uint8_t>(mode) & static_cast<std::uint8_t>(flag)) != 0;
}

// One event of a streamed run; `data` depends on `type`.
struct GraphEvent {
  enum class Type : std::int32_t {
    NODE_START = 0,
    NODE_END = 1,
    LLM_TOKEN = 2,
    CHANNEL_WRITE = 3,
    INTERRUPT = 4,
    ERROR = 5,
  };
  Type type = Type::NODE_START;
  std::string node_name;
  json data;
};

// Receives the events of a streamed run. May be called from several engine threads; whoever
// supplies it makes it safe for that.
using EventSink = std::function<void(const GraphEvent&)>;

}  // namespace vantorel::graph
