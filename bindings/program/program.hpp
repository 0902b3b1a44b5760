#pragma once
// The program bindings: registered by init_program through one themed registration function
// per file, called in the order the module exposes the names.

#include <stdexcept>

#include "module/module.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::pybind {

void register_program_values(py::module_& m);    // manifest, enumerations, budget, usage, source
void register_program_registry(py::module_& m);  // snapshot and builder
void register_program_bundle(py::module_& m);
void register_program_compiler(py::module_& m);
void register_program_records(py::module_& m);  // version and result
void register_program_host(py::module_& m);     // handles and the local host

// "Program compilation failed" and one line per diagnostic: code, path and message.
std::runtime_error compile_error_to_runtime_error(const program::ProgramCompileError& error);

}  // namespace vantorel::pybind
