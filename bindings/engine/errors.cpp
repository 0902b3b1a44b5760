// A failed node reaches Python as its own exception, tagged with the node's name and the number
// of attempts; the engine's wrapper never shows.

#include "engine/engine.hpp"
#include "vantorel/graph/run_types.hpp"

namespace vantorel::pybind {

namespace {

// Writes `value` under `primary`, or `alternate` when `primary` is taken, never overwriting.
// Uses the generic setter so that a class's own __setattr__ is not consulted; every failure is
// swallowed (the tag is simply left off).
void set_attribute_if_absent(py::handle obj, const char* primary, const char* alternate,
                             py::handle value) {
  const char* target = primary;
  const int has_primary = PyObject_HasAttrString(obj.ptr(), primary);
  if (has_primary != 0) target = alternate;
  if (PyObject_HasAttrString(obj.ptr(), target) != 0) return;
  PyObject* name = PyUnicode_FromString(target);
  if (name == nullptr) {
    PyErr_Clear();
    return;
  }
  if (PyObject_GenericSetAttr(obj.ptr(), name, value.ptr()) != 0) PyErr_Clear();
  Py_DECREF(name);
}

void translate_node_execution_error(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const graph::NodeExecutionError& error) {
    try {
      if (!error.inner()) throw std::runtime_error(error.what());
      py::object exc = exception_ptr_to_py(error.inner());
      py::str node_name(error.node_name());
      set_attribute_if_absent(exc, "node_name", "_vantorel_node_name", node_name);
      py::int_ attempts(error.attempts());
      set_attribute_if_absent(exc, "attempts", "_vantorel_attempts", attempts);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } catch (py::error_already_set& failure) {
      failure.restore();
    }
  }
}

}  // namespace

py::object exception_ptr_to_py(const std::exception_ptr& p) {
  py::cpp_function thrower([p]() {
    try {
      std::rethrow_exception(p);
    } catch (const py::reference_cast_error& error) {
      // The dispatcher takes this one as "try the next overload" and would report a TypeError
      // about the thrower's own arguments; raise it as the cast error (RuntimeError) it is.
      throw py::cast_error(*error.what() != '\0'
                               ? error.what()
                               : "Unable to cast Python instance of type 'NoneType' to a C++ "
                                 "reference (None is not an object of the expected class)");
    }
  });
  try {
    thrower();
  } catch (py::error_already_set& error) {
    py::object value = error.value();
    py::object trace = error.trace();
    if (trace && !trace.is_none() && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) {
      throw py::error_already_set();
    }
    return value;
  }
  throw std::logic_error("exception_ptr did not throw");
}

void init_engine_errors(py::module_& /*m*/) {
  py::register_exception_translator(&translate_node_execution_error);
}

}  // namespace vantorel::pybind
