#include "vantorel/core/coroutine_warnings.hpp"

// What a run looks up for each node where the node is declared: its retry policy and its cache
// key. A node is named by its whole path, so a subgraph's node never takes the settings or the
// cached results of another level's node of the same name.

#include "execution.hpp"

namespace vantorel::graph {

Execution::~Execution() {
  if (parent_ != nullptr || !totals_->cached_for_run) return;
  try {
    engine_.node_cache_.erase_group(execution_key_);
  } catch (...) {
    // Only a failed lock can throw here; the entries then stay until evicted or cleared.
  }
}

std::string Execution::node_path(const std::string& node) const {
  std::string path;
  for (const std::string& level : path_) path += level + "/";
  return path + node;
}

RetryPolicy Execution::retry_policy_for(const std::string& node) const {
  if (auto set = engine_.runtime_retry_policy_for(node_path(node))) return *set;
  if (auto it = graph_.node_specs.find(node);
      it != graph_.node_specs.end() && it->second.retry_policy) {
    return *it->second.retry_policy;
  }
  for (const Execution* level = this; level != nullptr; level = level->parent_) {
    if (level->graph_.retry_policy) return *level->graph_.retry_policy;
  }
  return RetryPolicy{};
}

std::string Execution::cache_key(const std::string& node, const NodeInput& input,
                                 const CacheKeyPolicy& policy) const {
  // The cache compares whole keys, so the key is the text itself, not a digest of it. Every
  // part is tagged or length-prefixed: no node path, owner scope, channel, value or extra text
  // can pose as another part followed by more.
  std::string text;
  auto field = [&text](std::string_view part) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  };
  text += 'p';
  field(std::to_string(path_.size()));
  for (const std::string& level : path_) field(level);
  field(node);
  // The node as declared: two nodes of one path in different definitions differ here.
  if (auto it = graph_.node_specs.find(node); it != graph_.node_specs.end()) {
    text += 't';
    field(it->second.type);
    field(canonical_stored_json(it->second.config));
  }
  if (policy.scope == CacheScope::Execution) {
    text += 'e';
    field(execution_key_);
  } else {
    text += '*';
  }
  // Even a reusable entry belongs to the owner that made it.
  field(metadata_.owner_scope);
  for (const auto& [channel, slot] : input.state.channels()) {
    text += 'c';
    field(channel);
    field(canonical_stored_json(*slot.value));
  }
  if (input.ctx.resume_value) {
    text += 'r';
    field(canonical_stored_json(*input.ctx.resume_value));
  }
  for (const auto& [question, answer] : input.ctx.answers) {
    text += 'a';
    field(question);
    field(canonical_stored_json(answer));
  }
  if (policy.key_extra) {
    text += 'x';
    field(policy.key_extra(input));
  }
  return text;
}

}  // namespace vantorel::graph
