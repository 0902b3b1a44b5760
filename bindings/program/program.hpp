#pragma once
// The program bindings: registered by init_program through one themed registration function
// per file, called in the order the module exposes the names.

#include <stdexcept>

#include "module/module.hpp"
#include "vantorel/program/compiler.hpp"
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

// Needs the GIL and returns with it. Compiles `source` without the GIL; on the interpreter's main
// thread the compile runs on a thread of its own while this one runs the signal handlers, so
// Ctrl-C stops a long top level at once (the compile is cancelled and the handler's exception
// raised once it has ended). A failed compile raises compile_error_to_runtime_error's error.
program::ProgramBundle compile_watching_signals(const program::ProgramCompiler& compiler,
                                                const program::ProgramSource& source,
                                                const program::RunBudget& budget);

}  // namespace vantorel::pybind
