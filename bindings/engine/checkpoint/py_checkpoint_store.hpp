#pragma once
// PyCheckpointStore: lets a Python subclass of CheckpointStore serve the engine. Each operation
// takes the GIL and calls the subclass's method of the same name; the asynchronous operations run
// these synchronous ones on one thread kept for stores written in Python (in place inside a
// blocking call), so a store that waits on a disk or a network holds up no other run.
//
// It keeps no reference to its Python object: the binding's instance registry finds it at each
// call, so once that object is gone the pure operations raise and the others do nothing. The
// engine's Python object pins the store (`_pycheckpointstore`) for that reason.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/engine_gil.hpp"
#include "vantorel/checkpoint/blocking_checkpoint_store.hpp"

namespace vantorel::pybind {

class PyCheckpointStore : public graph::BlockingCheckpointStore {
 public:
  using BlockingCheckpointStore::BlockingCheckpointStore;
  ~PyCheckpointStore() override = default;

  // The record is copied first: passing the caller's own object would hand Python the very
  // object it may already wrap, so a change made by the store would reach the caller.
  void save(const graph::Checkpoint& checkpoint) override {
    graph::Checkpoint copy = checkpoint;
    EngineGil entered;
    PYBIND11_OVERRIDE_PURE(void, CheckpointStore, save, std::move(copy));
  }
  std::optional<graph::Checkpoint> load_latest(const std::string& thread_id) override {
    EngineGil entered;
    PYBIND11_OVERRIDE_PURE(std::optional<graph::Checkpoint>, CheckpointStore, load_latest,
                           thread_id);
  }
  std::optional<graph::Checkpoint> load_by_id(const std::string& checkpoint_id) override {
    EngineGil entered;
    PYBIND11_OVERRIDE_PURE(std::optional<graph::Checkpoint>, CheckpointStore, load_by_id,
                           checkpoint_id);
  }
  std::vector<graph::Checkpoint> list(const std::string& thread_id, int limit) override {
    EngineGil entered;
    PYBIND11_OVERRIDE_PURE(std::vector<graph::Checkpoint>, CheckpointStore, list, thread_id,
                           limit);
  }
  void delete_thread(const std::string& thread_id) override {
    EngineGil entered;
    PYBIND11_OVERRIDE_PURE(void, CheckpointStore, delete_thread, thread_id);
  }
  void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                  const graph::PendingWrite& write) override {
    graph::PendingWrite copy = write;
    EngineGil entered;
    PYBIND11_OVERRIDE(void, CheckpointStore, put_writes, thread_id, checkpoint_id,
                      std::move(copy));
  }
  std::vector<graph::PendingWrite> get_writes(const std::string& thread_id,
                                              const std::string& checkpoint_id) override {
    EngineGil entered;
    PYBIND11_OVERRIDE(std::vector<graph::PendingWrite>, CheckpointStore, get_writes, thread_id,
                      checkpoint_id);
  }
  void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override {
    EngineGil entered;
    PYBIND11_OVERRIDE(void, CheckpointStore, clear_writes, thread_id, checkpoint_id);
  }

 protected:
  asio::thread_pool& io_pool() override;
};

}  // namespace vantorel::pybind
