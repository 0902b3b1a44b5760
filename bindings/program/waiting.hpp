#pragma once
// Waiting for a program run without holding back Ctrl-C: on the interpreter's main thread the
// wait runs the signal handlers every few milliseconds, as a blocking graph run does.

#include "module/module.hpp"
#include "vantorel/program/runtime.hpp"

namespace vantorel::pybind {

// What the main thread does with a signal handler's exception (KeyboardInterrupt, say) while it
// waits for a run: cancel the run and raise the exception once the run has ended, or raise it
// at once and leave the run going.
enum class OnSignal { CancelTheRun, LeaveTheRun };

// Needs the GIL and returns with it; released while waiting. The run's result, or what the run
// threw, or the exception a signal handler raised meanwhile.
program::ProgramResult wait_for_run(program::ProgramHandle& handle, OnSignal on_signal);

// Needs the GIL. Whether waits on this thread look for signals (the main thread only).
bool waits_watch_signals();

}  // namespace vantorel::pybind
