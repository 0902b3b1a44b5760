#pragma once
// Helpers of the store bindings, one file per theme.

#include "module/module.hpp"

namespace vantorel::pybind {

// StoreItem, Store (with its Python adaptor) and InMemoryStore, in that order.
void init_long_term_store(py::module_& m);

// Diagnostic, ValidationReport, validate and upgrade_topology, in that order.
void init_validation(py::module_& m);

}  // namespace vantorel::pybind
