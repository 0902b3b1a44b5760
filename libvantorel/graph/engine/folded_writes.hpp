#pragma once
// The writes a subgraph run's steps applied, kept for the enclosing graph, which applies them
// through its own reducers when the subgraph's task ends (kept with a pause until a resume ends
// it). They are folded per channel as they come, wherever the enclosing graph's reducer lets two
// writes in a row stand as one (ReducerRegistry::combine), and a write that overwrites drops the
// channel's earlier ones, so that what is kept grows with what the parent still needs, not with
// the number of steps the subgraph ran. Not thread-safe: one run's steps add to it in turn.

#include <map>
#include <string>
#include <vector>

#include "vantorel/graph/types.hpp"

namespace vantorel::graph::detail {

class FoldedWrites {
 public:
  // Adds `write`, which the enclosing graph applies through its reducer `reducer`.
  void add(const ChannelWrite& write, const std::string& reducer);
  // Writes that, applied in order through the enclosing graph's reducers, give what the added
  // writes would have: channel by channel, each channel's in the order they came.
  std::vector<ChannelWrite> writes() const;
  // writes(), leaving this empty.
  std::vector<ChannelWrite> take();

 private:
  std::vector<std::string> order_;  // channels by their first write
  std::map<std::string, std::vector<ChannelWrite>> by_channel_;
};

}  // namespace vantorel::graph::detail
