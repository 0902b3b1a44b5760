#pragma once
// A KeyboardInterrupt or SystemExit raised in Python code the engine called (a node, a hook): it
// ends the run instead of failing an attempt, and reaches the caller as the Python exception it
// is.

#include <pybind11/pybind11.h>

#include <utility>

#include "vantorel/core/stop_request.hpp"

namespace vantorel::pybind {

class PythonStopRequest final : public pybind11::error_already_set, public RunStopRequested {
 public:
  explicit PythonStopRequest(pybind11::error_already_set&& error)
      : pybind11::error_already_set(std::move(error)) {}
};

// Needs the GIL. Whether `error` asks the program to stop rather than reporting a failure.
inline bool is_stop_request(const pybind11::error_already_set& error) {
  return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

}  // namespace vantorel::pybind
