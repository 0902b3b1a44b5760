#pragma once
// The engine's ready-made providers, registered by init_llm after Provider and Tool.

#include <pybind11/pybind11.h>

namespace vantorel::pybind {

namespace py = ::pybind11;

// RateLimitedProvider, OpenAIProvider and SchemaProvider, in that order.
void register_builtin_providers(py::module_& m);

}  // namespace vantorel::pybind
