#pragma once
// Casting a Python result to a bound value type, for adaptors whose Python side may return
// anything. None is refused with the binding library's cast error (a RuntimeError) rather than
// its reference-cast error: the latter means "try the next overload" to the dispatcher of any
// bound function it passes through, and would surface there as a baffling TypeError.

#include <pybind11/pybind11.h>

#include <string>

namespace vantorel::pybind {

namespace py = ::pybind11;

// Needs the GIL.
template <typename T>
T cast_value(const py::object& value, const char* cpp_type) {
  if (value.is_none()) {
    throw py::cast_error("Unable to cast Python instance of type <class 'NoneType'> to C++ type '" +
                         std::string(cpp_type) + "'");
  }
  return value.cast<T>();
}

}  // namespace vantorel::pybind
