/*
 * Creates the Python MCPError class, a subclass of RuntimeError, once per process and stores it in
 * process_state. The class is attached to the mcp submodule, and a registered translator turns
 * each thrown vantorel::mcp::MCPError into that class.
 */
#include <string>

#include "mcp/mcp.hpp"
#include "module/process_state.hpp"
#include "module/python_error.hpp"
#include "vantorel/mcp/types.hpp"

namespace vantorel::pybind {

namespace {

// Only the first call builds the class, and its module_name decides the full name; every later
// call returns the stored class whatever name it passes.
py::object& mcp_error_class(const std::string& module_name) {
  return process_state().mcp_error_class
      .call_once_and_store_result([&] {
        const std::string full = module_name + ".MCPError";
        PyObject* cls = PyErr_NewException(full.c_str(), PyExc_RuntimeError, nullptr);
        if (cls == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(cls);
      })
      .get_stored();
}

}  // namespace

void register_mcp_error(py::module_& sub) {
  if (py::hasattr(sub, "MCPError")) {
    py::pybind11_fail(
        "Error during initialization: multiple incompatible definitions with name \"MCPError\"");
  }
  sub.attr("MCPError") = mcp_error_class(sub.attr("__name__").cast<std::string>());
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const vantorel::mcp::MCPError& e) {
      // The empty name is never used to build the class here, since register_mcp_error has already
      // stored it.
      py::object& cls = mcp_error_class("");
      set_python_error(cls.ptr(), e.what());
    }
  });
}

}  // namespace vantorel::pybind
