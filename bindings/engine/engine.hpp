#pragma once
// Registration helpers of the graph-engine area, each called once by init_graph in the order
// that init_graph lists.

#include <pybind11/pybind11.h>

namespace vantorel::pybind {

namespace py = ::pybind11;

// CheckpointPhase, Checkpoint, PendingWrite.
void init_checkpoint_records(py::module_& m);
// CheckpointStore and the concrete stores.
void init_checkpoint_stores(py::module_& m);

}  // namespace vantorel::pybind
