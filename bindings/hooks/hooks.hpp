#pragma once
// Registration helpers of the lifecycle-hook bindings, called by init_hooks in order.

#include <pybind11/pybind11.h>

#include <vector>

#include "vantorel/hooks/hook_definition.hpp"

namespace vantorel::pybind {

namespace py = ::pybind11;

void register_hook_enums(py::module_& m);
void register_hook_records(py::module_& m);      // HookPredicate, HookInputMapper
void register_hook_definitions(py::module_& m);  // HookDefinitionData, HookDefinition
void register_hook_runtime(py::module_& m);      // HookRuntime, HookBoundaryBlocked, create_hook_runtime

// Keeps `storage` alive as long as every view that may still point into it: views hold their
// owner chain alive, so the storage is tied to the root of `self`'s chain.
void retire_storage(py::handle self, py::object storage);

// Replaces `predicate`'s children (already copied out of Python) and retires the old storage.
void replace_predicate_children(py::handle self, HookPredicate& predicate,
                                std::vector<HookPredicate> children);

}  // namespace vantorel::pybind
