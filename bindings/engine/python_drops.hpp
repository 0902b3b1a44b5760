#pragma once
// Where the last reference to a Python object goes when an engine thread lets go of it.
//
// A thread that does not hold the GIL never takes it just to drop a reference: while the
// interpreter exits, the thread would be ended inside a destructor, which aborts the process, and
// a Python object's finaliser would run on an engine thread. Such references are handed to a
// thread that holds the GIL instead: the interpreter's main thread (through a pending call) or
// the next Python thread that takes the GIL back after a blocking call, whichever comes first.
// Once the interpreter has begun to exit they are leaked.

#include <pybind11/pybind11.h>

#include <exception>

namespace vantorel::pybind {

// Drops the reference `object` (stolen; may be null) and `error` (which may carry a Python
// exception) on this thread if it holds the GIL, otherwise on the next thread that does.
// Never blocks, never takes the GIL, never throws.
void drop_python_reference(PyObject* object, std::exception_ptr error = nullptr) noexcept;

// Needs the GIL. Drops whatever other threads handed over.
void drop_handed_over() noexcept;

}  // namespace vantorel::pybind
