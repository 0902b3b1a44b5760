#include "module/python_error.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

namespace vantorel::pybind {

namespace py = ::pybind11;

namespace {

bool is_utf8(const char* text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

// The types pybind11's own translation picks for the standard exceptions.
PyObject* python_type_of(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return PyExc_MemoryError;
  if (dynamic_cast<const std::domain_error*>(&error) ||
      dynamic_cast<const std::invalid_argument*>(&error) ||
      dynamic_cast<const std::length_error*>(&error) ||
      dynamic_cast<const std::range_error*>(&error)) {
    return PyExc_ValueError;
  }
  if (dynamic_cast<const std::out_of_range*>(&error)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&error)) return PyExc_OverflowError;
  return PyExc_RuntimeError;
}

// pybind11's translation sets a message that is not UTF-8 as an empty exception. Messages that
// are UTF-8 go on to it unchanged, keeping its handling of nested exceptions.
void translate_undecodable_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception& e) {
    if (is_utf8(e.what())) throw;
    e.set_error();
    PyObject* type = PyErr_Occurred();
    Py_XINCREF(type);
    PyErr_Clear();
    set_python_error(type != nullptr ? type : PyExc_RuntimeError, e.what());
    Py_XDECREF(type);
  } catch (const std::exception& e) {
    if (is_utf8(e.what())) throw;
    set_python_error(python_type_of(e), e.what());
  }
}

}  // namespace

void set_python_error(PyObject* type, const char* text) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  if (message == nullptr) return;  // the decoder's own error (out of memory) stands
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void register_undecodable_message_translator() {
  py::register_exception_translator(&translate_undecodable_message);
}

}  // namespace vantorel::pybind
