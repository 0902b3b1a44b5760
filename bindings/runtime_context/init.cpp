/*
 * Registers every runtime-context binding on m: records and receipts come before the stores, the
 * assembler and the dispatch classes whose methods take them.
 */
#include "module/module.hpp"
#include "runtime_context/runtime_context.hpp"

namespace vantorel::pybind {

void init_runtime_context(py::module_& m) {
  register_runtime_enums(m);
  register_context_records(m);
  register_context_stores(m);
  register_transform_records(m);
  register_turn_assembler(m);
  register_dispatch_receipts(m);
  register_dispatch_stores(m);
  register_controlled_dispatch(m);
}

}  // namespace vantorel::pybind
