#include "program/waiting.hpp"

#include <chrono>

#include "engine/engine_gil.hpp"
#include "engine/interruptible_wait.hpp"

namespace vantorel::pybind {

namespace {

// As for blocking graph runs: short against a person's Ctrl-C, long against the cost of taking
// the GIL.
constexpr auto kSignalCheck = std::chrono::milliseconds(50);

}  // namespace

bool waits_watch_signals() { return detail::on_main_thread(); }

program::ProgramResult wait_for_run(program::ProgramHandle& handle, OnSignal on_signal) {
  if (waits_watch_signals()) {
    for (;;) {
      bool ended;
      {
        ReleasedGil released;
        ended = handle.wait_for(kSignalCheck);
      }
      if (ended) break;
      if (PyErr_CheckSignals() == 0) continue;
      py::error_already_set raised;
      if (on_signal == OnSignal::CancelTheRun) {
        handle.cancel();
        ReleasedGil released;
        while (!handle.wait_for(std::chrono::hours(1))) {
        }
      }
      throw raised;
    }
  }
  ReleasedGil released;
  return handle.wait();
}

}  // namespace vantorel::pybind
