/*
 * Registers the enumerations first, because a request constructor default is an enumeration value,
 * then the records, then the operation and provider classes.
 */
#include "artifacts/artifacts.hpp"
#include "module/module.hpp"

namespace vantorel::pybind {

void init_artifacts(py::module_& m) {
  register_artifact_enums(m);
  register_artifact_records(m);
  register_artifact_operations(m);
}

}  // namespace vantorel::pybind
