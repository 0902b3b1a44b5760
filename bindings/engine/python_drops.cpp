#include "engine/python_drops.hpp"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/engine_gil.hpp"
#include "module/process_state.hpp"

namespace vantorel::pybind {

namespace {

// Leaked on purpose: dropping it here would take the GIL.
void leak(PyObject* object, std::exception_ptr error) noexcept {
  static_cast<void>(object);
  if (error) static_cast<void>(new (std::nothrow) std::exception_ptr(std::move(error)));
}

int drain(void*) {
  ProcessState& state = process_state();
  {
    std::lock_guard lock(*state.drops_mutex);
    state.drain_queued = false;
  }
  drop_handed_over();
  return 0;
}

}  // namespace

void drop_python_reference(PyObject* object, std::exception_ptr error) noexcept {
  if (object == nullptr && !error) return;
  // Counted inside, so that the exit waits for the pending call to be queued: after the
  // interpreter's end the queue is gone.
  PythonEntry entry;
  if (!entry.admitted() || !python_usable()) return leak(object, std::move(error));
  if (PyGILState_Check() != 0) {
    Py_XDECREF(object);
    error = nullptr;
    return;
  }
  ProcessState& state = process_state();
  bool queue_drain = false;
  bool kept = true;  // whether the queue holds a copy of `error`
  {
    std::lock_guard lock(*state.drops_mutex);
    try {
      if (object != nullptr) state.dropped_objects.push_back(object);
    } catch (...) {
      object = nullptr;  // out of memory: leaked
    }
    try {
      if (error) state.dropped_errors.push_back(error);
    } catch (...) {
      kept = false;
    }
    queue_drain = !state.drain_queued;
    state.drain_queued = true;
    state.drops_waiting.store(true);
  }
  if (kept) error = nullptr;  // not the last copy
  else leak(nullptr, std::move(error));
  if (queue_drain && Py_AddPendingCall(&drain, nullptr) != 0) {
    // The interpreter's queue is full: the next hand-over or Python thread back from a blocking
    // call empties ours.
    std::lock_guard lock(*state.drops_mutex);
    state.drain_queued = false;
  }
}

void drop_handed_over() noexcept {
  ProcessState& state = process_state();
  if (!state.drops_waiting.load()) return;
  std::vector<PyObject*> objects;
  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard lock(*state.drops_mutex);
    objects.swap(state.dropped_objects);
    errors.swap(state.dropped_errors);
    state.drops_waiting.store(false);
  }
  // Finalisers run below must not meet, or clear, an exception being raised by the caller.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (PyObject* object : objects) Py_DECREF(object);
  errors.clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace vantorel::pybind
