#pragma once
// Python reducers and conditions, and the topology schema; registered by init_graph.

#include "module/module.hpp"

namespace vantorel::pybind {

// export_schema.
void init_export_schema(py::module_& m);

// _python_reducers, _python_conditions, their two internal registrars, ReducerRegistry and
// ConditionRegistry, in that order.
void init_python_registries(py::module_& m);

}  // namespace vantorel::pybind
