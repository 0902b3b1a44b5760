// The built-in reducers and conditions.

#include <stdexcept>

#include "builtin.hpp"

namespace vantorel::graph::detail {

void append_items(json& list, const json& incoming) {
  if (incoming.is_array()) {
    list.insert(list.end(), incoming.begin(), incoming.end());
  } else {
    list.push_back(incoming);
  }
}

void register_builtin_reducers(std::map<std::string, ReducerRegistry::Reducer>& reducers) {
  reducers["overwrite"] = [](const json&, const json& incoming) { return incoming; };

  // List append: an array write appends its items, any other write appends itself. A channel
  // holding a single non-array value becomes a list around it.
  reducers["append"] = [](const json& current, const json& incoming) {
    json out = current.is_array() ? current
               : current.is_null() ? json::array()
                                   : json::array({current});
    append_items(out, incoming);
    return out;
  };

  // Shallow object merge: the write's members replace those of the same name.
  reducers["merge"] = [](const json& current, const json& incoming) {
    if (incoming.is_null()) return current;
    if (!incoming.is_object() || !(current.is_object() || current.is_null())) {
      throw std::invalid_argument(
          "vantorel: the 'merge' reducer merges JSON objects, but the channel holds " +
          std::string(current.type_name()) + " and the write is " + incoming.type_name() +
          "; write an object, or give the channel another reducer");
    }
    json out = current.is_null() ? json::object() : current;
    for (const auto& [key, value] : incoming.items()) out[key] = value;
    return out;
  };
}

// Each combiner makes `earlier` the one write that reduces as `earlier` then `later` do, whatever
// the channel holds, or returns false and leaves it unchanged.
void register_builtin_combiners(std::map<std::string, ReducerRegistry::Combiner>& combiners) {
  combiners["overwrite"] = [](json& earlier, const json& later) {
    earlier = later;
    return true;
  };

  // Both writes' items, in order: appended at once, they append what the two appended.
  combiners["append"] = [](json& earlier, const json& later) {
    if (!earlier.is_array()) earlier = json::array({std::move(earlier)});
    append_items(earlier, later);
    return true;
  };

  // A null write leaves the channel as it was; two objects merge as the channel would merge
  // them. Anything else stays two writes, so that the channel refuses it as before.
  combiners["merge"] = [](json& earlier, const json& later) {
    if (later.is_null()) return true;
    if (!later.is_object() || !(earlier.is_object() || earlier.is_null())) return false;
    if (earlier.is_null()) earlier = json::object();
    for (const auto& [key, value] : later.items()) earlier[key] = value;
    return true;
  };
}

void register_builtin_conditions(
    std::map<std::string, ConditionRegistry::ConfiguredCondition>& conditions) {
  // "true" when the last message of the "messages" channel asks for tool calls, else "false".
  conditions["has_tool_calls"] = [](const GraphState& state, const json&) -> std::string {
    const json* messages = state.find("messages");
    if (!messages || !messages->is_array() || messages->empty()) return "false";
    const json& last = messages->back();
    if (!last.is_object()) return "false";
    auto it = last.find("tool_calls");
    return it != last.end() && it->is_array() && !it->empty() ? "true" : "false";
  };

  // The text held by a channel: options.channel, "route" by default.
  conditions["route_channel"] = [](const GraphState& state, const json& options) {
    std::string channel = "route";
    if (options.is_object() && options.contains("channel") && options["channel"].is_string()) {
      channel = options["channel"].get<std::string>();
    }
    const json* value = state.find(channel);
    if (!value || !value->is_string()) {
      throw std::runtime_error("vantorel: condition 'route_channel' reads the route key from "
                               "channel '" + channel + "', which holds " +
                               (value ? dump_json(*value) : std::string("nothing")) +
                               "; a node must write a text route key there first");
    }
    return value->get<std::string>();
  };
}

}  // namespace vantorel::graph::detail
