// The dispatch receipt stores: the interface, the durable base that Python subclasses implement
// through PyDurableProviderDispatchReceiptStore, and the in-memory and SQLite stores. Every
// operation and constructor lets go of the GIL while it waits on its database, and hears Ctrl-C
// meanwhile; a Python store's methods take the GIL back.

#include <pybind11/stl.h>

#include <string_view>

#include "engine/interruptible_wait.hpp"
#include "runtime_context/py_dispatch_store.hpp"
#include "runtime_context/runtime_context.hpp"
#include "vantorel/sqlite/sqlite_dispatch_receipt_store.hpp"

namespace vantorel::pybind {

namespace {

// Binds settle and outcome on each concrete class named by Self; neither interface class below
// gets them. The lambdas capture the string views by reference, which holds because
// call_interruptibly returns before the binding does.
template <typename Self, typename Class>
void def_outcome_operations(Class& cls) {
  cls.def("settle",
          [](Self& self, std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
            return call_interruptibly([&] { return self.settle(dispatch_id, outcome); });
          })
      .def("outcome", [](Self& self, std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
        return call_interruptibly([&] { return self.outcome(dispatch_id, dispatch_receipt_id); });
      });
}

}  // namespace

void register_dispatch_stores(py::module_& m) {
  // No constructor is bound, so Python cannot build this interface directly. It only receives
  // stores made elsewhere, and can call persist and state on them.
  py::class_<ProviderDispatchReceiptStore, std::shared_ptr<ProviderDispatchReceiptStore>>(
      m, "ProviderDispatchReceiptStore")
      .def("persist", [](ProviderDispatchReceiptStore& self,
                         const ProviderDispatchReceipt& receipt) {
        return call_interruptibly([&] { return self.persist(receipt); });
      })
      .def("state", [](ProviderDispatchReceiptStore& self, std::string_view dispatch_id) {
        return call_interruptibly([&] { return self.state(dispatch_id); });
      });

  // init_alias always builds the trampoline, even for a plain instance, so the engine's calls to
  // the store find a Python subclass's methods.
  py::class_<DurableProviderDispatchReceiptStore, ProviderDispatchReceiptStore,
             PyDurableProviderDispatchReceiptStore, std::shared_ptr<DurableProviderDispatchReceiptStore>>(
      m, "DurableProviderDispatchReceiptStore")
      .def(py::init_alias<>());

  // This class derives from the interface, not from the durable base. It therefore cannot be
  // passed where a DurableProviderDispatchReceiptStore is required, such as StrictRuntimeProfile's
  // dispatch_store.
  py::class_<InMemoryProviderDispatchReceiptStore, ProviderDispatchReceiptStore,
             std::shared_ptr<InMemoryProviderDispatchReceiptStore>>
      in_memory(m, "InMemoryProviderDispatchReceiptStore");
  in_memory.def(py::init<>());
  def_outcome_operations<InMemoryProviderDispatchReceiptStore>(in_memory);

  py::class_<SQLiteProviderDispatchReceiptStore, DurableProviderDispatchReceiptStore,
             std::shared_ptr<SQLiteProviderDispatchReceiptStore>>
      sqlite(m, "SQLiteProviderDispatchReceiptStore");
  // Opening the database may block, so construction also runs through call_interruptibly and can
  // be cut short by Ctrl-C.
  sqlite.def(py::init([](std::string database_path) {
               return call_interruptibly(
                   [&] { return std::make_shared<SQLiteProviderDispatchReceiptStore>(std::move(database_path)); });
             }),
             py::arg("database_path"));
  def_outcome_operations<SQLiteProviderDispatchReceiptStore>(sqlite);
}

}  // namespace vantorel::pybind
