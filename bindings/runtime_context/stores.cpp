// The feed, head and range values and the context stores. Every operation and constructor lets
// go of the GIL while it waits on its database, and hears Ctrl-C meanwhile.

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/interruptible_wait.hpp"
#include "runtime_context/runtime_context.hpp"
#include "vantorel/runtime_context/context_store.hpp"
#include "vantorel/sqlite/sqlite_context_store.hpp"

namespace vantorel::pybind {

namespace {

// Binds the three value types field by field. Only ContextStoreFeed gets a keyword constructor;
// the head and range start default-constructed and are filled in by assigning attributes from
// Python.
void register_values(py::module_& m) {
  py::class_<ContextStoreFeed>(m, "ContextStoreFeed")
      .def(py::init<>())
      .def(py::init([](std::string owner_id, std::string feed_id) {
             // Designated initializers bind each argument to the field it names, and they must
             // follow the struct's declaration order or this will not compile.
             return ContextStoreFeed{.owner_id = std::move(owner_id), .feed_id = std::move(feed_id)};
           }),
           py::arg("owner_id"), py::arg("feed_id"))
      .def_readwrite("owner_id", &ContextStoreFeed::owner_id)
      .def_readwrite("feed_id", &ContextStoreFeed::feed_id);

  py::class_<ContextStoreHead>(m, "ContextStoreHead")
      .def(py::init<>())
      .def_readwrite("sequence", &ContextStoreHead::sequence)
      .def_readwrite("record_id", &ContextStoreHead::record_id);

  py::class_<ContextHistoryRange>(m, "ContextHistoryRange")
      .def(py::init<>())
      .def_readwrite("owner_id", &ContextHistoryRange::owner_id)
      .def_readwrite("feed_id", &ContextHistoryRange::feed_id)
      .def_readwrite("from_sequence", &ContextHistoryRange::from_sequence)
      .def_readwrite("through_sequence", &ContextHistoryRange::through_sequence)
      .def_readwrite("digest", &ContextHistoryRange::digest)
      .def_readwrite("artifact_uri", &ContextHistoryRange::artifact_uri);
}

// The six operations, bound on `cls` for a self of type Self; each is a virtual call, so the
// actual store's implementation runs.
template <typename Self, typename Class>
void def_store_operations(Class& cls) {
  cls.def("append_history",
          [](Self& self, const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
             std::optional<std::string> expected_head_id) {
            // Each lambda captures the Python call's arguments by reference. This relies on
            // call_interruptibly finishing the lambda before it returns.
            return call_interruptibly([&] {
              return static_cast<ContextStore&>(self).append_history(feed, record, std::move(expected_head_id));
            });
          })
      .def("history_head",
           [](Self& self, const ContextStoreFeed& feed) {
             return call_interruptibly([&] { return static_cast<ContextStore&>(self).history_head(feed); });
           })
      .def("snapshot_history",
           [](Self& self, const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence) {
             return call_interruptibly([&] {
               return static_cast<ContextStore&>(self).snapshot_history(feed, from_sequence, through_sequence);
             });
           })
      .def("hydrate_history",
           [](Self& self, const ContextHistoryRange& range) {
             return call_interruptibly([&] { return static_cast<ContextStore&>(self).hydrate_history(range); });
           })
      .def("put_artifact",
           [](Self& self, std::string_view owner_id, const ContextArtifact& artifact) {
             return call_interruptibly([&] { return static_cast<ContextStore&>(self).put_artifact(owner_id, artifact); });
           })
      .def("get_artifact", [](Self& self, std::string_view owner_id, std::string_view artifact_id) {
        return call_interruptibly([&] { return static_cast<ContextStore&>(self).get_artifact(owner_id, artifact_id); });
      });
}

}  // namespace

// The values are registered first, so the store methods bound after them show the Python type
// names in their signatures.
void register_context_stores(py::module_& m) {
  register_values(m);

  // Every class in this chain uses a shared_ptr holder. pybind requires a derived class's holder
  // to match its base's, and the SQLite constructor below returns a shared_ptr.
  py::class_<ContextStore, std::shared_ptr<ContextStore>> base(m, "ContextStore");
  def_store_operations<ContextStore>(base);

  // DurableContextStore has no constructor and no methods of its own. It sits between ContextStore
  // and SQLiteContextStore so that isinstance checks against it work, and a SQLite store's calls
  // go through the operations bound on ContextStore.
  py::class_<DurableContextStore, ContextStore, std::shared_ptr<DurableContextStore>>(m, "DurableContextStore");

  py::class_<InMemoryContextStore, ContextStore, std::shared_ptr<InMemoryContextStore>> in_memory(
      m, "InMemoryContextStore");
  in_memory.def(py::init<>());
  // The operations are bound again with Self = InMemoryContextStore. The cast inside each lambda
  // still routes the call through ContextStore's virtual functions.
  def_store_operations<InMemoryContextStore>(in_memory);

  py::class_<SQLiteContextStore, DurableContextStore, std::shared_ptr<SQLiteContextStore>>(m, "SQLiteContextStore")
      .def(py::init([](std::string database_path) {
             // make_shared runs inside call_interruptibly, so a slow open of the database can be
             // interrupted like any operation. The resulting shared_ptr becomes the instance's
             // holder directly.
             return call_interruptibly([&] { return std::make_shared<SQLiteContextStore>(std::move(database_path)); });
           }),
           py::arg("database_path"));
}

}  // namespace vantorel::pybind
