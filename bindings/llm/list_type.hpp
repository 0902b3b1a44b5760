#pragma once
// The list-like Python classes over engine vectors (ChatMessageList and its siblings).
//
// An owning list holds its own vector; a view (returned by a record property with the
// reference_internal policy) refers to the vector inside the record. Element reads hand out
// views (convert/stable_views.hpp keeps them from dangling); slices and pop hand out copies.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/stable_views.hpp"

namespace vantorel::pybind {

// Retires the vectors nested in an element before the element is overwritten in place.
template <typename T>
struct NestedStorage {
  static void retire(T&) {}
};

namespace list_detail {

inline std::size_t wrap_index(std::ptrdiff_t i, std::size_t size) {
  if (i < 0) i += static_cast<std::ptrdiff_t>(size);
  if (i < 0 || static_cast<std::size_t>(i) >= size) throw py::index_error();
  return static_cast<std::size_t>(i);
}

template <typename T>
std::vector<T> from_iterable(const py::iterable& items) {
  std::vector<T> out;
  for (py::handle item : items) out.push_back(item.cast<T>());
  return out;
}

// The indices a slice selects in a list of `size` elements, in slice order.
inline std::vector<std::size_t> slice_indices(const py::slice& slice, std::size_t size) {
  py::ssize_t start = 0, stop = 0, step = 0, length = 0;
  if (!slice.compute(static_cast<py::ssize_t>(size), &start, &stop, &step, &length))
    throw py::error_already_set();
  std::vector<std::size_t> out;
  out.reserve(static_cast<std::size_t>(length));
  for (py::ssize_t k = 0; k < length; ++k, start += step) out.push_back(static_cast<std::size_t>(start));
  return out;
}

// Walks the list by index, so it never holds a pointer into a buffer that may move.
struct ListIterator {
  py::object list;
  std::size_t next = 0;
};

// The iterator's tp_iternext. It ends the loop as the interpreter's own iterators do, returning
// NULL with no error set: raising StopIteration from a bound __next__ throws a C++ exception,
// whose unwinding costs more than the rest of a short loop.
inline PyObject* list_iterator_next(PyObject* self) noexcept {
  try {
    auto& it = py::handle(self).cast<ListIterator&>();
    if (it.next >= py::len(it.list)) return nullptr;
    py::object item = it.list[py::int_(it.next++)];
    return item.release().ptr();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

}  // namespace list_detail

template <typename T>
void bind_list(py::module_& m, const char* name, const char* doc) {
  using Vector = std::vector<T>;
  using list_detail::wrap_index;

  if (!py::detail::get_local_type_info(typeid(list_detail::ListIterator))) {
    py::class_<list_detail::ListIterator> iterator(py::handle(), "iterator", py::module_local());
    iterator.def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](list_detail::ListIterator& it) -> py::object {
          const auto size = py::len(it.list);
          if (it.next >= size) throw py::stop_iteration();
          return it.list[py::int_(it.next++)];
        });
    // Loops and next() take the slot; an explicit it.__next__() still gets the method above.
    auto* type = reinterpret_cast<PyTypeObject*>(iterator.ptr());
    type->tp_iternext = &list_detail::list_iterator_next;
    PyType_Modified(type);
  }

  py::class_<Vector> cls(m, name, doc, py::module_local());
  cls.def(py::init<>());
  cls.def(py::init<const Vector&>(), "Copy constructor");
  cls.def(
      "append",
      [](Vector& v, const T& x) {
        T copy = x;
        retire_storage(v);
        v.push_back(std::move(copy));
      },
      py::arg("x"), "Add an item to the end of the list");
  cls.def(py::init([](const py::iterable& items) { return list_detail::from_iterable<T>(items); }));
  cls.def(
      "clear",
      [](Vector& v) {
        retire_storage(v);
        v.clear();
      },
      "Clear the contents");
  cls.def(
      "extend",
      [](Vector& v, const Vector& other) {
        Vector items = other;  // `other` may be `v` itself
        retire_storage(v);
        v.insert(v.end(), items.begin(), items.end());
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cls.def(
      "extend",
      [](Vector& v, const py::iterable& items) {
        // Converted before the list is touched: a bad item leaves it as it was.
        Vector converted = list_detail::from_iterable<T>(items);
        retire_storage(v);
        v.insert(v.end(), converted.begin(), converted.end());
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cls.def(
      "insert",
      [](Vector& v, std::ptrdiff_t i, const T& x) {
        const auto size = static_cast<std::ptrdiff_t>(v.size());
        if (i < 0) i += size;
        if (i < 0 || i > size) throw py::index_error();
        T copy = x;
        retire_storage(v);
        v.insert(v.begin() + i, std::move(copy));
      },
      py::arg("i"), py::arg("x"), "Insert an item at a given position.");
  cls.def(
      "pop",
      [](Vector& v) {
        if (v.empty()) throw py::index_error();
        T last = v.back();
        retire_storage(v);
        v.pop_back();
        return last;
      },
      "Remove and return the last item");
  cls.def(
      "pop",
      [](Vector& v, std::ptrdiff_t i) {
        const auto at = wrap_index(i, v.size());
        T item = v[at];
        retire_storage(v);
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
        return item;
      },
      py::arg("i"), "Remove and return the item at index ``i``");
  cls.def("__setitem__", [](Vector& v, std::ptrdiff_t i, const T& x) {
    const auto at = wrap_index(i, v.size());
    T copy = x;
    NestedStorage<T>::retire(v[at]);
    v[at] = std::move(copy);
  });
  cls.def(
      "__getitem__",
      [](const Vector& v, const py::slice& slice) {
        const auto indices = list_detail::slice_indices(slice, v.size());
        Vector out;
        out.reserve(indices.size());
        for (auto at : indices) out.push_back(v[at]);
        return out;
      },
      py::arg("s"), "Retrieve list elements using a slice object");
  cls.def(
      "__setitem__",
      [](Vector& v, const py::slice& slice, const Vector& value) {
        const auto indices = list_detail::slice_indices(slice, v.size());
        if (indices.size() != value.size())
          throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
        Vector items = value;  // `value` may be `v` itself
        for (std::size_t k = 0; k < indices.size(); ++k) {
          NestedStorage<T>::retire(v[indices[k]]);
          v[indices[k]] = std::move(items[k]);
        }
      },
      "Assign list elements using a slice object");
  cls.def(
      "__delitem__",
      [](Vector& v, std::ptrdiff_t i) {
        const auto at = wrap_index(i, v.size());
        retire_storage(v);
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
      },
      "Delete the list elements at index ``i``");
  cls.def(
      "__delitem__",
      [](Vector& v, const py::slice& slice) {
        auto indices = list_detail::slice_indices(slice, v.size());
        if (indices.empty()) return;
        retire_storage(v);
        // Highest index first, so each removal leaves the others where they were.
        std::sort(indices.begin(), indices.end(), std::greater<>());
        for (auto at : indices) v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
      },
      "Delete list elements using a slice object");
  cls.def("__getitem__", [](py::object self, std::ptrdiff_t i) {
    auto& v = self.cast<Vector&>();
    return element_view(self, v, wrap_index(i, v.size()));
  });
  cls.def("__iter__", [](py::object self) {
    return py::cast(list_detail::ListIterator{std::move(self), 0});
  });
  cls.def(
      "__bool__", [](const Vector& v) { return !v.empty(); }, "Check whether the list is nonempty");
  cls.def("__len__", [](const Vector& v) { return v.size(); });

  py::implicitly_convertible<py::list, Vector>();
}

}  // namespace vantorel::pybind
