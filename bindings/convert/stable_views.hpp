#pragma once
// Live element views into engine vectors that never dangle.
//
// A Python element view (from a list type's __getitem__ or iteration, or from a record property
// that lists elements) points into a std::vector's buffer. Reallocating or shrinking that vector
// would leave such a view pointing at freed memory. So, while element views of a vector exist
// (its storage is "watched"), every change to the vector first retires its buffer: the buffer is
// moved, elements in place, into a graveyard that the older views keep alive, and the vector gets
// a copy to change. Views taken before the change keep working on the retired elements (a stable
// copy, no longer the list's); views taken after see the new buffer. Vectors nested in the
// retired elements stay alive with them, so nested views stay valid too.
//
// Every binding that changes a vector whose elements may be viewed calls retire_storage() first:
// the list types do, and so must setters that assign such a vector or the record that holds it.
// All functions here run under the GIL, which also guards the watch table.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace vantorel::pybind {

namespace py = ::pybind11;

namespace detail {
// The capsule that keeps the current buffer of `storage` watched, made on first use.
py::object watch_storage(const void* storage);
// Ends the watch of `storage` and hands `graveyard` (the retired buffer) to the views made
// under it. Does nothing when `storage` is not watched.
bool is_watched(const void* storage);
void retire_watch(const void* storage, std::shared_ptr<void> graveyard);
}  // namespace detail

// Call before any change to `vec` that may reallocate it, move its elements or destroy any.
template <typename T>
void retire_storage(std::vector<T>& vec) {
  if (!detail::is_watched(&vec)) return;
  auto graveyard = std::make_shared<std::vector<T>>(std::move(vec));
  vec = *graveyard;
  detail::retire_watch(&vec, std::move(graveyard));
}

// Replaces the contents of `vec` with a copy of `value` (which may alias `vec`).
template <typename T>
void assign_storage(std::vector<T>& vec, const std::vector<T>& value) {
  if (&vec == &value) return;
  retire_storage(vec);
  vec = value;
}

// A Python view of vec[index] that keeps `owner` (the Python object whose record holds `vec`)
// and the current buffer alive. `index` must be in range.
template <typename T>
py::object element_view(py::handle owner, std::vector<T>& vec, std::size_t index) {
  // A live view of this element already holds both: hand it out again rather than stacking
  // another pair of keep-alive entries on it at every read.
  if (py::handle existing = py::detail::get_object_handle(&vec[index], py::detail::get_type_info(typeid(T))))
    return py::reinterpret_borrow<py::object>(existing);
  py::object view = py::cast(&vec[index], py::return_value_policy::reference);
  py::detail::keep_alive_impl(view, owner);
  py::detail::keep_alive_impl(view, detail::watch_storage(&vec));
  return view;
}

}  // namespace vantorel::pybind
