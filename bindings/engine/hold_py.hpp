#pragma once
// GIL-safe ownership of Python objects by engine-side code that may drop them on any thread.

#include <pybind11/pybind11.h>

#include <memory>

namespace vantorel::pybind {

namespace py = ::pybind11;

// Whether a thread may still take the GIL. Once finalisation has begun, a thread other than the
// finalising one that tries is ended by the interpreter on the spot, so callers on background
// threads leave Python objects alone instead (they go with the interpreter).
inline bool python_usable() noexcept { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

// Drops `object`'s reference with the GIL held, on whichever thread calls it. Once the
// interpreter is finalising or gone (exit-time destructors) the reference is leaked instead.
inline void release_object_with_gil(py::object* object) {
  if (!python_usable()) {
    object->release();
    delete object;
    return;
  }
  py::gil_scoped_acquire gil;
  delete object;
}

// A shared box owning one reference to `object`; the last owner to let go drops the reference
// under the GIL. Taking the box costs no extra reference count.
inline std::shared_ptr<py::object> hold_py(py::object object) {
  auto box = std::make_unique<py::object>(std::move(object));
  std::shared_ptr<py::object> held(box.get(), &release_object_with_gil);
  box.release();
  return held;
}

}  // namespace vantorel::pybind
