#pragma once
// A value of the wrong type returned by a Python method that the engine calls: the binding
// library's cast error (a RuntimeError), with a text that says what to do instead.

#include <pybind11/pybind11.h>

#include <string>

namespace vantorel::pybind {

namespace py = ::pybind11;

// Needs the GIL. The error for `returned`, the value of `owner.method(...)`, where the engine
// takes `expected`. The text goes on with `advice`, or with `async_advice` when `returned` is
// awaitable: the method was written with `async def`, and its work never runs. A coroutine is
// closed here, so that Python does not also report it as never awaited.
py::cast_error wrong_return(py::handle owner, const char* method, py::handle returned,
                            const char* expected, const char* advice, const char* async_advice);

// The same for a value returned by a callable the engine calls, `who` naming it in the text
// ("the tool gate check_call").
py::cast_error wrong_return(const std::string& who, py::handle returned, const char* expected,
                            const char* advice, const char* async_advice);

}  // namespace vantorel::pybind
