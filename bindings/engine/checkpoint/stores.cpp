// The checkpoint-store interface with its Python adaptor, and the in-memory, PostgreSQL and
// SQLite stores. Every operation and constructor lets go of the GIL while it waits on its
// database, and hears Ctrl-C meanwhile; a Python store's methods take the GIL back.

#include <pybind11/stl.h>

#include "engine/checkpoint/py_checkpoint_store.hpp"
#include "engine/engine.hpp"
#include "engine/interruptible_wait.hpp"
#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"
#include "vantorel/postgres/postgres_checkpoint_store.hpp"
#include "vantorel/sqlite/sqlite_checkpoint_store.hpp"

namespace vantorel::pybind {

namespace {

using graph::Checkpoint;
using graph::CheckpointStore;
using graph::InMemoryCheckpointStore;
using graph::PendingWrite;
using graph::PostgresCheckpointStore;
using graph::SqliteCheckpointStore;

void register_base(py::module_& m) {
  py::class_<CheckpointStore, PyCheckpointStore, std::shared_ptr<CheckpointStore>>(
      m, "CheckpointStore",
      "Abstract checkpoint persistence interface. Construct a concrete subclass like "
      "InMemoryCheckpointStore and pass it to engine.set_checkpoint_store().")
      .def(py::init<>())
      .def("save", [](CheckpointStore& self, const Checkpoint& checkpoint) {
        call_interruptibly([&] { self.save(checkpoint); });
      }, py::arg("checkpoint"))
      .def("load_latest", [](CheckpointStore& self, const std::string& thread_id) {
        return call_interruptibly([&] { return self.load_latest(thread_id); });
      }, py::arg("thread_id"))
      .def("load_by_id", [](CheckpointStore& self, const std::string& checkpoint_id) {
        return call_interruptibly([&] { return self.load_by_id(checkpoint_id); });
      }, py::arg("checkpoint_id"))
      .def("list", [](CheckpointStore& self, const std::string& thread_id, int limit) {
        return call_interruptibly([&] { return self.list(thread_id, limit); });
      }, py::arg("thread_id"), py::arg("limit") = 100)
      .def("delete_thread", [](CheckpointStore& self, const std::string& thread_id) {
        call_interruptibly([&] { self.delete_thread(thread_id); });
      }, py::arg("thread_id"))
      .def("put_writes", [](CheckpointStore& self, const std::string& thread_id,
                            const std::string& checkpoint_id, const PendingWrite& write) {
        call_interruptibly([&] { self.put_writes(thread_id, checkpoint_id, write); });
      }, py::arg("thread_id"), py::arg("parent_checkpoint_id"), py::arg("write"))
      .def("get_writes", [](CheckpointStore& self, const std::string& thread_id,
                            const std::string& checkpoint_id) {
        return call_interruptibly([&] { return self.get_writes(thread_id, checkpoint_id); });
      }, py::arg("thread_id"), py::arg("parent_checkpoint_id"))
      .def("clear_writes", [](CheckpointStore& self, const std::string& thread_id,
                              const std::string& checkpoint_id) {
        call_interruptibly([&] { self.clear_writes(thread_id, checkpoint_id); });
      }, py::arg("thread_id"), py::arg("parent_checkpoint_id"));
}

void register_in_memory(py::module_& m) {
  py::class_<InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<InMemoryCheckpointStore>>(
      m, "InMemoryCheckpointStore",
      "Process-lifetime checkpoint store. State survives across runs sharing the same engine + "
      "thread_id, but is lost when the engine is destroyed. Pick PostgresCheckpointStore for "
      "durable, multi-process state.")
      .def(py::init<>());
}

void register_postgres(py::module_& m) {
  py::class_<PostgresCheckpointStore, CheckpointStore, std::shared_ptr<PostgresCheckpointStore>>(
      m, "PostgresCheckpointStore",
      "Durable, multi-process checkpoint store backed by PostgreSQL (libpq). Its tables carry a "
      "vantorel_ prefix (vantorel_checkpoints, vantorel_checkpoint_blobs, ...), so they can "
      "share a database with other applications; channel values are stored once per distinct "
      "value. The constructor opens a fixed-size connection pool eagerly and runs DDL \u2014 "
      "credential or permission errors surface immediately rather than at first save().")
      .def(py::init([](const std::string& conn_str, std::uint64_t pool_size) {
             return call_interruptibly(
                 [&] { return std::make_shared<PostgresCheckpointStore>(conn_str, pool_size); });
           }),
           py::arg("conn_str"),
           py::arg("pool_size") = 8,
           "conn_str is any libpq connection URI, e.g. "
           "'postgresql://user:password@host:5432/dbname'.\n"
           "pool_size controls how many libpq backends the store opens; default 8 matches a "
           "typical small worker pool. Set to 1 for embedded / single-thread use to save one PG "
           "backend per store.")
      .def_property_readonly("pool_size", &PostgresCheckpointStore::pool_size,
                             "Number of connections in the pool (set at construction).")
      .def_property_readonly(
          "reconnect_count", &PostgresCheckpointStore::reconnect_count,
          "Cumulative number of pool slots replaced after a broken-connection detection "
          "(database restart, a connection pooler's idle timeout, a network blip). Useful as a "
          "monitoring gauge.");
}

void register_sqlite(py::module_& m) {
  py::class_<SqliteCheckpointStore, CheckpointStore, std::shared_ptr<SqliteCheckpointStore>>(
      m, "SqliteCheckpointStore",
      "Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives "
      "across separate processes that open the same database path, so a command-line tool can "
      "resume a thread_id on its next invocation. Same schema and deduplication as "
      "PostgresCheckpointStore under a vantorel_ prefix, with no database server to provision. "
      "The constructor opens the file (creating it when missing) and materialises the schema, "
      "raising RuntimeError on an open or schema failure rather than at the first save().")
      .def(py::init([](const std::string& db_path) {
             return call_interruptibly([&] { return std::make_shared<SqliteCheckpointStore>(db_path); });
           }),
           py::arg("db_path"),
           "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral "
           "per-process store (tests). Anything sqlite3_open accepts.")
      .def_property_readonly(
          "blob_count",
          [](SqliteCheckpointStore& self) { return call_interruptibly([&] { return self.blob_count(); }); },
          "Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres "
          "blob_count() so dedup tests can be written uniformly against the abstract interface.");
}

}  // namespace

void init_checkpoint_stores(py::module_& m) {
  register_base(m);
  register_in_memory(m);
  register_postgres(m);
  register_sqlite(m);
}

}  // namespace vantorel::pybind
