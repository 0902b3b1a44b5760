#pragma once
// GIL-safe ownership of Python objects by engine-side code that may drop them on any thread.

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <utility>

#include "engine/python_drops.hpp"

namespace vantorel::pybind {

namespace py = ::pybind11;

// Drops `object`'s reference with the GIL held: at once on a thread that holds it, otherwise
// handed to one (engine/python_drops.hpp). Once the interpreter has begun to exit (exit-time
// destructors, threads the exit shut out) the reference is leaked instead.
inline void release_object_with_gil(py::object* object) {
  drop_python_reference(object->release().ptr());
  delete object;
}

// Drops `error`, which may carry a Python exception (whose last copy takes the GIL to go), in the
// same way.
inline void release_error_with_gil(std::exception_ptr error) {
  drop_python_reference(nullptr, std::move(error));
}

// A shared box owning one reference to `object`; the last owner to let go drops the reference
// under the GIL. Taking the box costs no extra reference count.
inline std::shared_ptr<py::object> hold_py(py::object object) {
  auto box = std::make_unique<py::object>(std::move(object));
  // Released before the control block is made: when making it fails, the constructor itself
  // applies the deleter to the box.
  return std::shared_ptr<py::object>(box.release(), &release_object_with_gil);
}

}  // namespace vantorel::pybind
