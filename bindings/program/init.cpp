/*
 * Registers every program binding on the module by calling each themed registrar in turn, values
 * first.
 */
#include "program/program.hpp"

namespace vantorel::pybind {

void init_program(py::module_& m) {
  register_program_values(m);
  register_program_registry(m);
  register_program_bundle(m);
  register_program_compiler(m);
  register_program_records(m);
  register_program_host(m);
}

}  // namespace vantorel::pybind
