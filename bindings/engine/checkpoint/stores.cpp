// The checkpoint-store interface and the in-memory store. Every operation keeps the GIL: stores
// are called from Python for inspection and tests, the engine calls them without Python.

#include <pybind11/stl.h>

#include "engine/engine.hpp"
#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"

namespace vantorel::pybind {

namespace {

using graph::CheckpointStore;
using graph::InMemoryCheckpointStore;

void register_base(py::module_& m) {
  py::class_<CheckpointStore, std::shared_ptr<CheckpointStore>>(
      m, "CheckpointStore",
      "Abstract checkpoint persistence interface. Construct a concrete subclass like "
      "InMemoryCheckpointStore and pass it to engine.set_checkpoint_store().")
      .def(py::init<>())
      .def("save", &CheckpointStore::save, py::arg("checkpoint"))
      .def("load_latest", &CheckpointStore::load_latest, py::arg("thread_id"))
      .def("load_by_id", &CheckpointStore::load_by_id, py::arg("checkpoint_id"))
      .def("list", &CheckpointStore::list, py::arg("thread_id"), py::arg("limit") = 100)
      .def("delete_thread", &CheckpointStore::delete_thread, py::arg("thread_id"))
      .def("put_writes", &CheckpointStore::put_writes, py::arg("thread_id"),
           py::arg("parent_checkpoint_id"), py::arg("write"))
      .def("get_writes", &CheckpointStore::get_writes, py::arg("thread_id"),
           py::arg("parent_checkpoint_id"))
      .def("clear_writes", &CheckpointStore::clear_writes, py::arg("thread_id"),
           py::arg("parent_checkpoint_id"));
}

void register_in_memory(py::module_& m) {
  py::class_<InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<InMemoryCheckpointStore>>(
      m, "InMemoryCheckpointStore",
      "Process-lifetime checkpoint store. State survives across runs sharing the same engine + "
      "thread_id, but is lost when the engine is destroyed. Pick PostgresCheckpointStore for "
      "durable, multi-process state.")
      .def(py::init<>());
}

}  // namespace

void init_checkpoint_stores(py::module_& m) {
  register_base(m);
  register_in_memory(m);
}

}  // namespace vantorel::pybind
