/*
 * Keeps a subgraph run's channel writes folded per channel. add() either clears a channel's list
 * on an overwrite, merges into its last REDUCE write when the reducer allows, or appends. writes()
 * and take() flatten the lists in the order the channels first got a write.
 */
#include "folded_writes.hpp"

#include <utility>

#include "vantorel/graph/registry.hpp"

namespace vantorel::graph::detail {

void FoldedWrites::add(const ChannelWrite& write, const std::string& reducer) {
  auto [slot, added] = by_channel_.try_emplace(write.channel);
  // Only a channel's first write records it, so each channel appears once in order_.
  if (added) order_.push_back(write.channel);
  std::vector<ChannelWrite>& kept = slot->second;
  if (write.mode == ChannelWrite::Mode::OVERWRITE) {
    // An overwrite makes every earlier write to the channel moot; it is then kept as the only one.
    kept.clear();
  } else if (!kept.empty() && kept.back().mode == ChannelWrite::Mode::REDUCE &&
             ReducerRegistry::instance().combine(reducer, kept.back().value, write.value)) {
    // When combine() succeeds, the kept REDUCE write stands for both; for example, three REDUCE
    // writes that combine leave one entry.
    return;
  }
  kept.push_back(write);
}

std::vector<ChannelWrite> FoldedWrites::writes() const {
  std::vector<ChannelWrite> out;
  for (const std::string& channel : order_) {
    // at() finds every channel, since add() puts a channel into order_ and by_channel_ together.
    const std::vector<ChannelWrite>& kept = by_channel_.at(channel);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return out;
}

std::vector<ChannelWrite> FoldedWrites::take() {
  std::vector<ChannelWrite> out;
  for (const std::string& channel : order_) {
    for (ChannelWrite& write : by_channel_.at(channel)) out.push_back(std::move(write));
  }
  order_.clear();
  // Both containers are cleared, so a later add() starts a fresh order.
  by_channel_.clear();
  return out;
}

}  // namespace vantorel::graph::detail
