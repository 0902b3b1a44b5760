#include "engine/engine_gil.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/python_drops.hpp"
#include "module/process_state.hpp"

namespace vantorel::pybind {

namespace {

// How long the exit waits for threads inside Python to come out. A thread still inside after
// that (a call into Python that does not return) is left to the interpreter.
constexpr auto kExitWait = std::chrono::seconds(10);

bool is_exit_thread(const ProcessState& state) {
  return pthread_equal(state.exit_thread.load(), pthread_self()) != 0;
}

bool shut_out(const ProcessState& state) {
  return state.exiting.load(std::memory_order_seq_cst) && !is_exit_thread(state);
}

void before_exit() {
  ProcessState& state = process_state();
  state.exit_thread.store(pthread_self());
  state.exiting.store(true, std::memory_order_seq_cst);
  py::gil_scoped_release released;  // the threads inside may be waiting for the GIL
  std::vector<void (*)()> steps;
  {
    std::lock_guard lock(state.exit_mutex);
    steps = state.exit_steps;
  }
  for (auto* step : steps) step();
  std::unique_lock lock(state.exit_mutex);
  state.threads_left.wait_for(lock, kExitWait, [&] { return state.inside.load() == 0; });
}

}  // namespace

PythonEntry::PythonEntry() noexcept {
  ProcessState& state = process_state();
  state.inside.fetch_add(1, std::memory_order_seq_cst);
  if (shut_out(state)) {
    state.inside.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  admitted_ = true;
  ++entries_of_this_thread();
}

PythonEntry::~PythonEntry() {
  if (!admitted_) return;
  --entries_of_this_thread();
  ProcessState& state = process_state();
  if (state.inside.fetch_sub(1, std::memory_order_seq_cst) == 1 && state.exiting.load()) {
    { std::lock_guard lock(state.exit_mutex); }
    state.threads_left.notify_all();
  }
}

bool python_usable() noexcept {
  return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0 && !shut_out(process_state());
}

void park_thread_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

EngineGil::EngineGil() {
  if (!entry_.admitted() || Py_IsInitialized() == 0 || _Py_IsFinalizing() != 0) {
    throw std::runtime_error("vantorel: the Python interpreter is exiting; the call into Python "
                             "was not made");
  }
  try {
    gil_.emplace();
  } catch (const abi::__forced_unwind&) {
    // Only after the exit stopped waiting for this thread: unwinding from here would pass
    // frames that cannot take it.
    park_thread_forever();
  }
}

py::object call_not_holding_exit(py::handle callable, const py::tuple& args) {
  ProcessState& state = process_state();
  --entries_of_this_thread();
  if (state.inside.fetch_sub(1, std::memory_order_seq_cst) == 1 && state.exiting.load()) {
    { std::lock_guard lock(state.exit_mutex); }
    state.threads_left.notify_all();
  }
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(callable.ptr(), args.ptr(), nullptr);
  } catch (const abi::__forced_unwind&) {
    park_thread_forever();
  }
  // Counted again until the caller's EngineGil lets go, which uncounts it.
  state.inside.fetch_add(1, std::memory_order_seq_cst);
  ++entries_of_this_thread();
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

ReleasedGil::ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}

ReleasedGil::~ReleasedGil() {
  PythonEntry entry;
  if (!entry.admitted()) park_thread_forever();
  try {
    PyEval_RestoreThread(state_);
  } catch (const abi::__forced_unwind&) {
    park_thread_forever();
  }
  // What engine threads let go of during the call goes before the call returns.
  drop_handed_over();
}

void add_exit_step(void (*step)()) {
  ProcessState& state = process_state();
  std::lock_guard lock(state.exit_mutex);
  state.exit_steps.push_back(step);
}

void init_interpreter_exit(py::module_&) {
  py::module_::import("atexit").attr("register")(py::cpp_function(&before_exit));
}

}  // namespace vantorel::pybind
