#pragma once
// The asyncio bridge: GraphEngine's awaitable runs, served by the one AsyncRuntime thread.

#include <pybind11/pybind11.h>

namespace vantorel::pybind {

namespace py = ::pybind11;

// _safe_set_future_result and _safe_set_future_exception.
void init_async_functions(py::module_& m);

// Adds run_async, run_stream_async and resume_async, in that order, to the GraphEngine class.
void add_async_runs(py::object engine_class);

}  // namespace vantorel::pybind
