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
