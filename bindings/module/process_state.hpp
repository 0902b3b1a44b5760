#pragma once
// Every piece of process-wide state the binding keeps, in one place: read this before touching
// any of it. Each member says what guards it and how long it lives.
//
// The state is built on first use and never destroyed: threads parked at interpreter exit and
// exit-time destructors may still read it. The pools and the runtime below are never destroyed
// either: the exit step stops them, so they refuse new work, and a fork child builds its own on
// first use, leaving the parent's copies (whose threads it does not have) untouched.
//
// Not here: the engine's own registries (node types, reducers, conditions, running programs)
// live in the engine; the binding stops the program runs with one of the exit steps below.

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantorel::pybind {

namespace py = ::pybind11;

class AsyncRuntime;
class ProviderThreadPool;
class ToolThreadPool;
namespace detail {
struct Watch;
}  // namespace detail

struct ProcessState {
  // --- Interpreter exit (engine/engine_gil.cpp) ---------------------------------------------
  // Set once, by the exit handler, before the interpreter finalises; never cleared. Lock-free.
  std::atomic<bool> exiting{false};
  // The thread running the exit handler, which stays admitted into Python. Lock-free; written
  // once, before `exiting`.
  std::atomic<pthread_t> exit_thread{};
  // Threads inside Python or on their way in. Lock-free; the exit waits on `threads_left` for
  // it to reach zero.
  std::atomic<long> inside{0};
  // Guards `exit_steps`, and is the mutex `threads_left` waits with.
  std::mutex exit_mutex;
  std::condition_variable threads_left;
  // Run by the exit handler, in order, with the GIL released. Guarded by `exit_mutex`; steps are
  // added at module initialisation and kept for the process.
  std::vector<void (*)()> exit_steps;

  // --- Python objects let go of on threads without the GIL (engine/python_drops.cpp) ---------
  // Guards the three members below. Replaced (the old one left as it is) in a fork child.
  std::mutex* drops_mutex = new std::mutex();
  // References and Python-carrying errors waiting for a thread that holds the GIL.
  std::vector<PyObject*> dropped_objects;
  std::vector<std::exception_ptr> dropped_errors;
  // Whether a pending call that empties the two lists is already queued with the interpreter.
  bool drain_queued = false;
  // Whether either list may be non-empty. Lock-free; lets a thread holding the GIL skip the lock.
  std::atomic<bool> drops_waiting{false};

  // --- Stable views (convert/stable_views.cpp) ----------------------------------------------
  // Storage address -> its current watch. Guarded by the GIL. An entry leaves when its capsule
  // dies or its storage is retired; the capsule owns the Watch.
  std::unordered_map<const void*, detail::Watch*> watches;

  // --- Fork (module/process_state.cpp) -------------------------------------------------------
  // The forking thread's count in `inside`, for the child's. Written before each fork, in the
  // forking thread, which the C library serialises.
  long entries_at_fork = 0;

  // --- Process-wide pools and loops (module/process_wide.hpp) ---------------------------------
  // Guards building the objects below. Replaced (the old one left as it is) in a fork child,
  // where another thread of the parent may have held it.
  std::mutex* build_mutex = new std::mutex();
  // The one io_context and thread of every asynchronous run (engine/async/runtime.cpp).
  std::atomic<AsyncRuntime*> async_runtime{nullptr};
  // The threads of Python providers' blocking calls (llm/provider_threads.cpp).
  std::atomic<ProviderThreadPool*> provider_threads{nullptr};
  // The threads of AsyncTool calls (engine/tools/python_tools.cpp).
  std::atomic<ToolThreadPool*> tool_threads{nullptr};

  // --- MCP (mcp/error.cpp) ------------------------------------------------------------------
  // The MCPError class, made once under the GIL and kept for the process, so that a module
  // executed again reuses it.
  py::gil_safe_call_once_and_store<py::object> mcp_error_class;
};

// The process's state, built by the first call (thread-safe).
ProcessState& process_state();

// How many PythonEntry objects of the calling thread count it in `inside`. A fork child, whose
// only thread is the forking one, starts its count from there.
long& entries_of_this_thread() noexcept;

}  // namespace vantorel::pybind
