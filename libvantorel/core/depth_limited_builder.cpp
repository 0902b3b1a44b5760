#include "depth_limited_builder.hpp"

#include <algorithm>
#include <utility>

namespace vantorel::detail {

void make_room_for_member(json::object_t& members) {
  auto& base = static_cast<json::object_t::Container&>(members);
  if (base.size() < base.capacity()) return;
  // A large value would otherwise be copied again by each member added after it. The values
  // move only once every key is copied, so that a failed allocation changes nothing.
  json::object_t::Container grown;
  grown.reserve(std::max<std::size_t>(4, 2 * base.capacity()));
  for (const auto& member : base) grown.emplace_back(member.first, json());
  for (std::size_t i = 0; i < base.size(); ++i) grown[i].second = std::move(base[i].second);
  base.swap(grown);
}

json* DepthLimitedBuilder::put(json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  if (open_.back()->is_array()) {
    auto& items = open_.back()->get_ref<json::array_t&>();
    items.push_back(std::move(value));
    return &items.back();
  }
  *member_ = std::move(value);
  return member_;
}

bool DepthLimitedBuilder::enter(json container) {
  if (static_cast<int>(open_.size()) >= max_depth_) {
    too_deep_ = true;
    return false;
  }
  open_.push_back(put(std::move(container)));
  return true;
}

bool DepthLimitedBuilder::key(std::string& name) {
  auto& members = open_.back()->get_ref<json::object_t&>();
  auto& base = static_cast<json::object_t::Container&>(members);
  // A repeated key takes the later value in the earlier place, as nlohmann's builder does.
  for (auto& member : base) {
    if (member.first == name) {
      member_ = &member.second;
      return true;
    }
  }
  make_room_for_member(members);
  base.emplace_back(std::move(name), json());
  member_ = &base.back().second;
  return true;
}

}  // namespace vantorel::detail

namespace vantorel {

bool nests_deeper(const json& value, int max_depth) {
  // Each open container with the level it is at; only containers are pushed.
  std::vector<std::pair<const json*, int>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    const auto [container, level] = pending.back();
    pending.pop_back();
    if (level > max_depth) return true;
    if (container->is_array()) {
      for (const json& item : container->get_ref<const json::array_t&>()) {
        if (item.is_structured()) pending.emplace_back(&item, level + 1);
      }
    } else {
      for (const auto& member : container->get_ref<const json::object_t&>()) {
        if (member.second.is_structured()) pending.emplace_back(&member.second, level + 1);
      }
    }
  }
  return false;
}

}  // namespace vantorel
