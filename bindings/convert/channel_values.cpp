/*
 * Converts a channel's JSON value to Python and caches the converted Python object as a PythonForm
 * among the channel's value forms. Repeated reads of a growing array then convert only the new
 * items. The cached object is never handed out: each read returns fresh_copy of it, so a caller
 * can mutate the result without touching the cache. tail_to_python converts only the last elements
 * of an array.
 */
#include "convert/channel_values.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "convert/json.hpp"
#include "engine/python_drops.hpp"

namespace vantorel::pybind {

namespace {

// The Python objects of one channel value. Never handed out: reads get fresh containers.
class PythonForm final : public graph::ValueForm {
 public:
  PythonForm(py::object value, std::size_t items) : value_(std::move(value)), items_(items) {}

  // A run's state may go on any thread: the value goes as engine/python_drops.hpp says.
  ~PythonForm() override { drop_python_reference(value_.release().ptr()); }

  py::object value_;
  // A value that is not an array starts with 0 converted items.
  std::size_t items_;  // items of an array value converted so far
};

py::object checked(PyObject* created) {
  // A NULL return means the C API call failed and left a Python error set, which error_already_set
  // carries to the caller.
  if (created == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(created);
}

// New lists and dicts around the same immutable leaves.
py::object fresh_copy(PyObject* obj) {
  // Only an exact list or dict is rebuilt. Any other object, including a list or dict subclass, is
  // returned as the same reference.
  if (PyList_CheckExact(obj)) {
    const Py_ssize_t size = PyList_GET_SIZE(obj);
    py::object out = checked(PyList_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      // PyList_SET_ITEM steals the reference released from the recursive copy. Every slot from
      // PyList_New starts as NULL and is filled here.
      PyList_SET_ITEM(out.ptr(), i, fresh_copy(PyList_GET_ITEM(obj, i)).release().ptr());
    }
    return out;
  }
  if (PyDict_CheckExact(obj)) {
    // PyDict_Copy is shallow, so nested lists and dicts are then replaced one key at a time by
    // their own fresh copies.
    py::object out = checked(PyDict_Copy(obj));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // Replacing the values of existing keys while walking the dict is allowed.
    while (PyDict_Next(out.ptr(), &position, &key, &value)) {
      if (!PyList_CheckExact(value) && !PyDict_CheckExact(value)) continue;
      py::object copy = fresh_copy(value);
      if (PyDict_SetItem(out.ptr(), key, copy.ptr()) != 0) throw py::error_already_set();
    }
    return out;
  }
  return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace

py::object channel_to_python(const graph::GraphState::Channel& channel) {
  const json& value = *channel.value;
  // Without value forms, or for a scalar value, the value is converted directly and nothing is
  // cached.
  if (!channel.forms || !(value.is_array() || value.is_object())) return json_to_python(value);
  py::object out;
  channel.forms->with(value, [&](std::unique_ptr<graph::ValueForm>& form) {
    auto* kept = dynamic_cast<PythonForm*>(form.get());
    // A cached list longer than the current array is discarded and rebuilt. For example, 5 cached
    // items against a 3-item value forces a rebuild.
    if (kept && value.is_array() && kept->items_ > value.size()) kept = nullptr;
    if (kept && value.is_array()) {
      // Only the missing tail is converted. With 3 items cached and an array of 5, indices 3 and 4
      // are appended. The earlier cached items are kept as they are.
      for (; kept->items_ < value.size(); ++kept->items_) {
        py::object item = json_to_python(value[kept->items_]);
        if (PyList_Append(kept->value_.ptr(), item.ptr()) != 0) throw py::error_already_set();
      }
    }
    if (!kept) {
      auto made = std::make_unique<PythonForm>(json_to_python(value),
                                               value.is_array() ? value.size() : 0);
      kept = made.get();
      form = std::move(made);
    }
    out = fresh_copy(kept->value_.ptr());
  });
  return out;
}

py::object tail_to_python(const json& value, const std::string& channel, std::size_t count) {
  if (value.is_null()) return py::none();
  if (!value.is_array()) {
    throw py::type_error("GraphState.get_last: channel '" + channel + "' holds " +
                         std::string(value.type_name()) + ", not a list; read it with get()");
  }
  // With size 5 and count 2, first is 3 and the result is [v3, v4]. A count of 10 yields the whole
  // array, and a count of 0 yields an empty list.
  const std::size_t first = value.size() - std::min(count, value.size());
  py::list out(value.size() - first);
  for (std::size_t i = first; i < value.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i - first),
                    json_to_python(value[i]).release().ptr());
  }
  return out;
}

}  // namespace vantorel::pybind
