#include "module/process_state.hpp"

#include "engine/async/runtime.hpp"

namespace vantorel::pybind {

ProcessState& process_state() {
  static ProcessState* state = new ProcessState();
  return *state;
}

}  // namespace vantorel::pybind
