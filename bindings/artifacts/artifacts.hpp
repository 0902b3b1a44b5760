#pragma once
// Registration functions of the artifacts area, called by init_artifacts in this order.

#include <pybind11/pybind11.h>

#include <string>

namespace vantorel::pybind {

namespace py = ::pybind11;

// Record and enumeration arguments are bound as pointers so that None reaches the binding and
// fails as a cast error (RuntimeError) that says what was expected, instead of as a mismatch of
// every overload.
template <typename T>
const T& deref(const T* value, const char* expected) {
  if (value == nullptr) throw py::cast_error(std::string("None is not accepted here; pass a ") + expected);
  return *value;
}

// A live view of an enumeration member of the record held by `owner`. The binding library
// copies enumerations by default; this keeps them views like the record fields.
template <typename Enum>
py::object enum_view(py::handle owner, Enum& member) {
  return py::reinterpret_steal<py::object>(py::detail::type_caster_base<Enum>::cast(
      &member, py::return_value_policy::reference_internal, owner));
}

void register_artifact_enums(py::module_& m);
void register_artifact_records(py::module_& m);
void register_artifact_operations(py::module_& m);

}  // namespace vantorel::pybind
