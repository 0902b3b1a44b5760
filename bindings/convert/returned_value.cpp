/*
 * Builds the cast_error for a Python callback that returned the wrong type. It picks plain or
 * async advice by whether the value is awaitable, and closes coroutines along the way.
 */
#include "convert/returned_value.hpp"

#include <string>

namespace vantorel::pybind {

namespace {

// Any type with an am_await slot counts as awaitable, but close() is called only on exact
// coroutines.
bool close_if_awaitable(py::handle returned) {
  const PyAsyncMethods* async = Py_TYPE(returned.ptr())->tp_as_async;
  if (async == nullptr || async->am_await == nullptr) return false;
  if (PyCoro_CheckExact(returned.ptr())) {
    try {
      returned.attr("close")();
    } catch (py::error_already_set&) {
      // The coroutine's own cleanup failed; the error below says more.
    }
  }
  return true;
}

}  // namespace

py::cast_error wrong_return(const std::string& who, py::handle returned, const char* expected,
                            const char* advice, const char* async_advice) {
  // The type is read before close_if_awaitable, which may run Python code in the coroutine's
  // cleanup.
  const std::string type = py::str(py::type::handle_of(returned)).cast<std::string>();
  const bool awaitable = close_if_awaitable(returned);
  return py::cast_error("Unable to cast Python instance of type " + type + " to " + expected +
                        ": " + who + (awaitable ? async_advice : advice));
}

py::cast_error wrong_return(py::handle owner, const char* method, py::handle returned,
                            const char* expected, const char* advice, const char* async_advice) {
  // Named by the runtime type of `owner`, so a method plan on class Agent reads "Agent.plan".
  return wrong_return(std::string(Py_TYPE(owner.ptr())->tp_name) + "." + method, returned,
                      expected, advice, async_advice);
}

}  // namespace vantorel::pybind
