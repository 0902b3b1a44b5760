#pragma once
#include <pybind11/pybind11.h>

namespace vantorel::pybind {

// Creates `parent.<name>` as a real submodule: entered in sys.modules, with its own __doc__ and
// the parent's __file__, and set as the parent's attribute <name>.
pybind11::module_ create_submodule(pybind11::module_& parent, const char* name, const char* doc);

}  // namespace vantorel::pybind
