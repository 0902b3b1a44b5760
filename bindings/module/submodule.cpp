/*
 * Makes a submodule importable by its full dotted name: it gets the parent's __file__ when the
 * parent has one, and an entry in sys.modules.
 */
#include "module/submodule.hpp"

#include <string>

namespace vantorel::pybind {

namespace py = ::pybind11;

pybind11::module_ create_submodule(pybind11::module_& parent, const char* name, const char* doc) {
  py::module_ sub = parent.def_submodule(name, doc);
  if (py::hasattr(parent, "__file__")) sub.attr("__file__") = parent.attr("__file__");
  const std::string full_name = sub.attr("__name__").cast<std::string>();
  py::module_::import("sys").attr("modules")[py::str(full_name)] = sub;
  return sub;
}

}  // namespace vantorel::pybind
