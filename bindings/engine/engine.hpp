#pragma once
// Registration helpers of the graph-engine area, each called once by init_graph in the order
// that init_graph lists, and helpers shared inside the area.

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>

namespace vantorel {
class Tool;
}

namespace vantorel::pybind {

namespace py = ::pybind11;

// The translator that turns a failed node's error into the node's own Python exception.
void init_engine_errors(py::module_& m);
// RetryPolicy, CacheScope, RunMetadata, UsageAccumulator, RunConfig.
void init_run_config_records(py::module_& m);
// RunResult.
void init_run_result(py::module_& m);
// CheckpointPhase, Checkpoint, PendingWrite.
void init_checkpoint_records(py::module_& m);
// CheckpointStore and the concrete stores.
void init_checkpoint_stores(py::module_& m);
// GraphEngine with compile, the blocking runs and configuration.
void init_graph_engine(py::module_& m);

// The Python exception the whole translator chain makes of `p`, traceback attached, with no
// Python error left pending. Needs the GIL and a non-empty `p`.
py::object exception_ptr_to_py(const std::exception_ptr& p);

}  // namespace vantorel::pybind
