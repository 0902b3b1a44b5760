#pragma once
// PyCheckpointStore: lets a Python subclass of CheckpointStore serve the engine. Each operation
// takes the GIL and calls the subclass's method of the same name; the asynchronous operations run
// these synchronous ones on a thread of the store's own (in place inside a blocking call), one
// call at a time, so a store that waits on a disk or a network holds up its own runs only.
//
// It keeps no reference to its Python object: the binding's instance registry finds it at each
// call, so once that object is gone the pure operations raise and the others do nothing. The
// engine's Python object pins the store (`_pycheckpointstore`) for that reason.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <string>
#include <utility>

#include "engine/engine_gil.hpp"
#include "vantorel/checkpoint/blocking_checkpoint_store.hpp"

namespace vantorel::pybind {

class PyCheckpointStore : public graph::BlockingCheckpointStore {
 public:
  using CheckpointStore = graph::CheckpointStore;

  PyCheckpointStore() = default;
  // Stops and joins the store's thread; no call is pending on it once the store is let go.
  ~PyCheckpointStore() override;
  PyCheckpointStore(const PyCheckpointStore&) = delete;
  PyCheckpointStore& operator=(const PyCheckpointStore&) = delete;

  // The record is copied first: passing the caller's own object would hand Python the very
  // object it may already wrap, so a change made by the store would reach the caller.
  void save(const graph::Checkpoint& checkpoint) override {
    graph::Checkpoint copy = checkpoint;
    call_pure<void>("save", std::move(copy));
  }
  std::optional<graph::Checkpoint> load_latest(const std::string& thread_id) override {
    return call_pure<std::optional<graph::Checkpoint>>("load_latest", thread_id);
  }
  std::optional<graph::Checkpoint> load_by_id(const std::string& checkpoint_id) override {
    return call_pure<std::optional<graph::Checkpoint>>("load_by_id", checkpoint_id);
  }
  std::vector<graph::Checkpoint> list(const std::string& thread_id, int limit) override {
    return call_pure<std::vector<graph::Checkpoint>>("list", thread_id, limit);
  }
  void delete_thread(const std::string& thread_id) override {
    call_pure<void>("delete_thread", thread_id);
  }
  void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                  const graph::PendingWrite& write) override {
    graph::PendingWrite copy = write;
    call_or<void>("put_writes", [&] { CheckpointStore::put_writes(thread_id, checkpoint_id, write); },
                  thread_id, checkpoint_id, std::move(copy));
  }
  std::vector<graph::PendingWrite> get_writes(const std::string& thread_id,
                                              const std::string& checkpoint_id) override {
    return call_or<std::vector<graph::PendingWrite>>(
        "get_writes", [&] { return CheckpointStore::get_writes(thread_id, checkpoint_id); },
        thread_id, checkpoint_id);
  }
  void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override {
    call_or<void>("clear_writes",
                  [&] { CheckpointStore::clear_writes(thread_id, checkpoint_id); }, thread_id,
                  checkpoint_id);
  }
  // Only a subclass that defines all three keeps pending writes: one without clear_writes would
  // leave a finished step's writes to skip nodes that a later resume means to run again.
  bool keeps_pending_writes() const override {
    EngineGil entered;
    for (const char* name : {"put_writes", "get_writes", "clear_writes"}) {
      if (!py::get_override(static_cast<const CheckpointStore*>(this), name)) return false;
    }
    return true;
  }

 protected:
  // Built on first use in this process (a fork child builds its own).
  asio::thread_pool& io_pool() override;

 private:
  struct Lane;

  // Calls the Python method `name`, which the subclass must define. A call blocked in Python
  // does not hold the interpreter's exit.
  template <typename R, typename... Args>
  R call_pure(const char* name, Args&&... args) {
    EngineGil entered;
    py::function method = py::get_override(static_cast<const CheckpointStore*>(this), name);
    if (!method) {
      py::pybind11_fail(std::string("Tried to call pure virtual function \"CheckpointStore::") +
                        name + "\"");
    }
    py::tuple arguments = py::make_tuple(std::forward<Args>(args)...);
    return py::detail::cast_safe<R>(call_not_holding_exit(method, arguments));
  }

  // Calls the Python method `name` when the subclass defines it, else `otherwise`.
  template <typename R, typename Otherwise, typename... Args>
  R call_or(const char* name, Otherwise otherwise, Args&&... args) {
    {
      EngineGil entered;
      if (py::function method = py::get_override(static_cast<const CheckpointStore*>(this), name)) {
        py::tuple arguments = py::make_tuple(std::forward<Args>(args)...);
        return py::detail::cast_safe<R>(call_not_holding_exit(method, arguments));
      }
    }
    return otherwise();
  }

  std::atomic<Lane*> lane_{nullptr};  // built under the process's build mutex
};

}  // namespace vantorel::pybind
