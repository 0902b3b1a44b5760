/*
 * Converts between Python objects and json in both directions by recursive descent, passing a
 * depth counter down each call. to_json tests exact bool before int, turns unknown types into
 * their str() text, and raises RecursionError once lists and dicts nest to kMaxJsonDepth.
 * to_python does the same at kMaxJsonDepthToPython. Every new Python object is taken under
 * ownership through checked before it is used.
 */
#include "convert/json.hpp"

#include <string>

namespace vantorel::pybind {

namespace {

// Sets the Python error and then throws it as error_already_set, so the caller sees a
// RecursionError with this text.
[[noreturn]] void raise_too_deep(int limit) {
  PyErr_Format(PyExc_RecursionError,
               "vantorel: value is nested more than %d levels deep; flatten it or store the "
               "inner part as text",
               limit);
  throw py::error_already_set();
}

// Clears any pending Python error first, so the cast_error thrown here is the only error the
// caller gets.
[[noreturn]] void raise_cast_failure(py::handle obj, const char* cpp_type) {
  PyErr_Clear();
  throw py::cast_error("Unable to cast Python instance of type " +
                       py::str(py::type::handle_of(obj)).cast<std::string>() +
                       " to C++ type '" + cpp_type + "'");
}

// PyUnicode_AsUTF8AndSize fails on strings holding lone surrogates, for instance, and that becomes
// a cast_error to std::string; the explicit size keeps embedded NUL characters.
std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) raise_cast_failure(text, "std::string");
  return std::string(data, static_cast<size_t>(size));
}

std::string str_of(py::handle obj) {
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
  if (!text) throw py::error_already_set();
  return utf8_of(text);
}

// Integers in int64 range stay exact. Larger ones become the nearest double: 2**63 overflows here
// and comes back as 9.223372036854776e18. An int too large even for a double ends in a cast_error.
json int_to_json(py::handle obj) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow == 0) {
    // -1 is also the error return, so only a pending Python error tells the two apart.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return json(static_cast<std::int64_t>(value));
  }
  const double as_double = PyLong_AsDouble(obj.ptr());
  if (as_double == -1.0 && PyErr_Occurred()) raise_cast_failure(obj, "double");
  return json(as_double);
}

json to_json(py::handle obj, int depth);

json dict_to_json(py::handle obj, int depth) {
  json out = json::object();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // Keys that are exact str are unique within one dict, so they can be appended without a
  // search until a key of another type appears whose text might repeat an earlier one.
  bool keys_unique = true;
  while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
    // Keep both alive: str(key) or a nested conversion may run Python code that edits the dict.
    auto key_ref = py::reinterpret_borrow<py::object>(key);
    auto value_ref = py::reinterpret_borrow<py::object>(value);
    if (!PyUnicode_CheckExact(key)) keys_unique = false;
    std::string text = PyUnicode_CheckExact(key) ? utf8_of(key_ref) : str_of(key_ref);
    json converted = to_json(value_ref, depth + 1);
    if (keys_unique) {
      append_new_member(out, std::move(text), std::move(converted));
    } else {
      // Once keys are no longer all exact str, a later key with the same text overwrites: {1: 'a',
      // '1': 'b'} gives {"1": "b"}.
      out[std::move(text)] = std::move(converted);
    }
  }
  return out;
}

json sequence_to_json(py::handle obj, int depth) {
  json out = json::array();
  if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
    const bool is_list = PyList_CheckExact(obj.ptr());
    out.get_ref<json::array_t&>().reserve(static_cast<size_t>(Py_SIZE(obj.ptr())));
    // Re-read the size each time: converting an item may run Python code that edits the list.
    for (Py_ssize_t i = 0; i < Py_SIZE(obj.ptr()); ++i) {
      // The borrowed item is taken as an owned reference, so a nested conversion that removes it
      // from the list cannot free it mid-use.
      auto item = py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(obj.ptr(), i)
                                                             : PyTuple_GET_ITEM(obj.ptr(), i));
      out.push_back(to_json(item, depth + 1));
    }
    return out;
  }
  // Subclasses may override __iter__, which the conversion honours.
  for (py::handle item : obj) out.push_back(to_json(item, depth + 1));
  return out;
}

// `depth` counts the lists and dicts around `obj`; the engine's parsers count the same way.
json to_json(py::handle obj, int depth) {
  PyObject* p = obj.ptr();
  if (p == Py_None) return json(nullptr);
  // Tested before PyLong_Check because bool is an int subclass; without this order, True would
  // become 1.
  if (Py_IS_TYPE(p, &PyBool_Type)) return json(p == Py_True);
  if (PyLong_Check(p)) return int_to_json(obj);
  if (PyFloat_Check(p)) return json(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) return json(utf8_of(obj));
  const bool is_dict = PyDict_Check(p);
  // Only containers, subclasses included, count toward the limit. The check runs before
  // descending, so a list that contains itself stops here.
  if (is_dict || PyList_Check(p) || PyTuple_Check(p)) {
    if (depth >= kMaxJsonDepth) raise_too_deep(kMaxJsonDepth);
    return is_dict ? dict_to_json(obj, depth) : sequence_to_json(obj, depth);
  }
  // Any other object, a set or a custom class for example, is stored as the text of str(obj).
  return json(str_of(obj));
}

// A null result with no pending Python error becomes a runtime_error, so an allocation failure is
// never passed on as a null object.
py::object checked(PyObject* created, const char* what) {
  if (created == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw std::runtime_error(std::string("Could not allocate ") + what + " object!");
  }
  return py::reinterpret_steal<py::object>(created);
}

py::object text_to_python(const std::string& text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"),
                 "string");
}

py::object to_python(const json& value, int depth) {
  // Scalars are not counted, so a string at exactly the limit still converts; only a list or dict
  // at that depth raises.
  if (value.is_structured() && depth >= kMaxJsonDepthToPython) {
    raise_too_deep(kMaxJsonDepthToPython);
  }
  switch (value.type()) {
    case json::value_t::null:
      return py::none();
    case json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case json::value_t::number_integer:
      return checked(PyLong_FromLongLong(value.get<std::int64_t>()), "int");
    case json::value_t::number_unsigned:
      return checked(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()), "int");
    case json::value_t::number_float:
      return checked(PyFloat_FromDouble(value.get<double>()), "float");
    case json::value_t::string:
      return text_to_python(value.get_ref<const std::string&>());
    case json::value_t::array: {
      const auto& items = value.get_ref<const json::array_t&>();
      py::object list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())), "list");
      Py_ssize_t i = 0;
      for (const auto& item : items) {
        // PyList_SET_ITEM steals the reference, hence release(). Each slot of the pre-sized list
        // is filled once, in order.
        PyList_SET_ITEM(list.ptr(), i++, to_python(item, depth + 1).release().ptr());
      }
      return list;
    }
    case json::value_t::object: {
      py::object dict = checked(PyDict_New(), "dict");
      for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
        py::object py_key = text_to_python(key);
        py::object py_item = to_python(item, depth + 1);
        if (PyDict_SetItem(dict.ptr(), py_key.ptr(), py_item.ptr()) != 0) {
          throw py::error_already_set();
        }
      }
      return dict;
    }
    // json types with no Python counterpart here, such as binary, come back as None.
    default:
      return py::none();
  }
}

}  // namespace

json python_to_json(py::handle obj) { return to_json(obj, 0); }

py::object json_to_python(const json& value) { return to_python(value, 0); }

}  // namespace vantorel::pybind
