#pragma once
// How threads of the engine enter Python, and how they keep out of an interpreter that exits.
//
// While the interpreter finalises, a thread other than the finalising one that wants the GIL is
// ended on the spot by a forced unwind. Ended that way inside a coroutine frame (which swallows
// the unwind) or a noexcept frame, it takes the process down. So the module keeps such threads
// out instead: an exit handler, run before finalisation begins, shuts the door to new entries
// and waits for the threads already inside Python to come out.

#include <pybind11/pybind11.h>

#include <optional>

namespace vantorel::pybind {

namespace py = ::pybind11;

// Counts this thread as inside Python (or on its way in) for its lifetime, unless the
// interpreter has begun to exit; the thread that runs the exit is always admitted.
class PythonEntry {
 public:
  PythonEntry() noexcept;
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;

  bool admitted() const noexcept { return admitted_; }

 private:
  bool admitted_ = false;
};

// Whether this thread may still take the GIL: the interpreter is up, not finalising, and has not
// begun to exit (the thread running the exit may).
bool python_usable() noexcept;

// Blocks the calling thread for the rest of the process, as the interpreter would have ended it.
[[noreturn]] void park_thread_forever() noexcept;

// The GIL for a call into Python from any thread. Throws std::runtime_error, taking nothing,
// once the interpreter has begun to exit.
class EngineGil {
 public:
  EngineGil();
  EngineGil(const EngineGil&) = delete;
  EngineGil& operator=(const EngineGil&) = delete;

 private:
  PythonEntry entry_;                          // let go of after the GIL below
  std::optional<py::gil_scoped_acquire> gil_;
};

// Needs an EngineGil held by this thread. Calls `callable(*args)` as one call into Python that may
// block for long (a tool's execute, a provider's complete), during which the exit does not wait
// for this thread unless an outer EngineGil of the thread still counts it. Should the exiting
// interpreter end the thread inside the call, the thread is parked there: unwinding the frames
// outside it would drop Python objects without the GIL.
py::object call_not_holding_exit(py::handle callable, const py::tuple& args);

// In place of the binding library's gil_scoped_release around a blocking call made by a Python
// thread. Taking the GIL back once the interpreter has begun to exit would end the thread inside
// a noexcept destructor; the thread is parked instead, which is what the interpreter does to it.
class ReleasedGil {
 public:
  ReleasedGil() noexcept;
  ~ReleasedGil();
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

// Registers the exit handler with the interpreter's atexit.
void init_interpreter_exit(py::module_& m);

// Adds a step to the exit handler: steps run in the order added, once new entries into Python
// are shut out and with the GIL released, before the handler waits for the threads still inside
// Python. For stopping and joining the engine's own threads.
void add_exit_step(void (*step)());

}  // namespace vantorel::pybind
