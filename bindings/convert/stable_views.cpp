/*
 * Keeps one watch per vector address in the process-wide table. watch_storage creates or reuses
 * the capsule that element views hold. retire_watch detaches that capsule, so the next view starts
 * a new one while the old capsule keeps the retired buffer alive.
 */
#include "convert/stable_views.hpp"

#include <unordered_map>
#include <utility>

#include "module/process_state.hpp"

namespace vantorel::pybind::detail {

struct Watch {
  const void* storage;
  PyObject* capsule;  // borrowed: the capsule owns this Watch
  // Set only by retire_watch, and freed with the Watch when the capsule dies, that is, when the
  // last view of the old buffer goes.
  std::shared_ptr<void> graveyard;
};

namespace {

std::unordered_map<const void*, Watch*>& watches() { return process_state().watches; }

}  // namespace

py::object watch_storage(const void* storage) {
  auto& table = watches();
  if (auto it = table.find(storage); it != table.end())
    return py::reinterpret_borrow<py::object>(it->second->capsule);
  auto owned = std::make_unique<Watch>(Watch{storage, nullptr, nullptr});
  py::capsule capsule(owned.get(), [](void* p) {
    auto* watch = static_cast<Watch*>(p);
    auto& table = watches();
    // After retire_watch, the entry may be gone or may belong to a newer watch of the same
    // address; only this watch's own entry is erased.
    if (auto it = table.find(watch->storage); it != table.end() && it->second == watch) table.erase(it);
    delete watch;
  });
  // Released only after the capsule exists, so a throw while making the capsule still frees the
  // Watch.
  Watch* watch = owned.release();
  watch->capsule = capsule.ptr();
  table.emplace(storage, watch);
  return capsule;
}

bool is_watched(const void* storage) { return watches().count(storage) != 0; }

void retire_watch(const void* storage, std::shared_ptr<void> graveyard) {
  auto& table = watches();
  auto it = table.find(storage);
  if (it == table.end()) return;
  it->second->graveyard = std::move(graveyard);
  // Erasing makes the next element_view create a fresh capsule for the new buffer, while this
  // Watch lives on inside its old capsule.
  table.erase(it);
}

}  // namespace vantorel::pybind::detail
