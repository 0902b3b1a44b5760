// Entry point of vantorel_engine._vantorel. PYBIND11_MODULE gives the 3.10 version gate,
// multi-phase initialisation and the per-interpreter module cache: a repeated import returns the
// cached module and runs none of the body below again.

#include <pybind11/pybind11.h>

#include <system_error>

#include "module/module.hpp"
#include "module/python_error.hpp"
#include "module/system_error_text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc =
    "Vantorel native engine \xE2\x80\x94 Python bindings.\n"
    "\n"
    "This module is the native extension; the public Python surface is\n"
    "the `vantorel` package, which re-exports the symbols below.\n";

void translate_system_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    PyErr_SetString(PyExc_RuntimeError, vantorel::pybind::system_error_text(e).c_str());
  }
}

}  // namespace

PYBIND11_MODULE(_vantorel, m) {
  using namespace vantorel::pybind;
  m.doc() = kModuleDoc;
  m.attr("__version__") = "0.12.1";
  // Registered first, so tried last: every more specific translator comes before it.
  register_undecodable_message_translator();
  py::register_exception_translator(&translate_system_error);
  m.attr("_HAVE_LIBCURL") = true;

  init_lists(m);
  init_llm(m);
  init_graph_types(m);
  init_graph(m);
  init_node(m);
  init_artifacts(m);
  init_store(m);
  init_hooks(m);
  init_runtime_context(m);
  init_program(m);
  init_a2a(m);
  init_mcp(m);
  init_exit_steps(m);
}
