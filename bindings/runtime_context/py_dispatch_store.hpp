#pragma once
// PyDurableProviderDispatchReceiptStore: lets a Python subclass of
// DurableProviderDispatchReceiptStore serve the engine. Each operation takes the GIL and calls
// the subclass's method of the same name. "persist", "settle" and "outcome" must be defined;
// "persist_receipt", "state" and "state_of" are forwarded when the subclass defines them, so a
// Python journal can answer the state of its dispatches (without them the engine could never
// reconcile a dispatch it persisted there), and otherwise keep the interface's own behaviour.
// So are "settle_with_reply"(dispatch id, outcome, reply text) and "reply"(dispatch id, receipt
// id) -> text or None: a Python journal that keeps the reply with the outcome serves a dispatch
// that succeeded again in a later process; without them a Succeeded dispatch is settled through
// "settle" and its reply is kept only by the process that made it.
//
// It keeps no reference to its Python object: the binding's instance registry finds it at each
// call, so once that object is gone the required operations raise.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "engine/engine_gil.hpp"
#include "vantorel/runtime_context/dispatch_receipt_store.hpp"

namespace vantorel::pybind {

class PyDurableProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
 public:
  using Base = DurableProviderDispatchReceiptStore;

  // Records are handed to Python as new copies (sharing their immutable bodies), never as the
  // caller's own objects.
  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
    ProviderDispatchReceipt copy = receipt;
    return call_pure<ProviderDispatchReceiptPutResult>("persist", std::move(copy));
  }
  ProviderDispatchReceiptPutResult persist_receipt(std::string_view binding,
                                                   const ProviderDispatchReceipt& receipt) override {
    ProviderDispatchReceipt copy = receipt;
    PYBIND11_OVERRIDE(ProviderDispatchReceiptPutResult, Base, persist_receipt, binding, std::move(copy));
  }
  ProviderDispatchState state(std::string_view dispatch_id) override {
    PYBIND11_OVERRIDE(ProviderDispatchState, Base, state, dispatch_id);
  }
  ProviderDispatchState state_of(std::string_view binding, std::string_view dispatch_id) override {
    PYBIND11_OVERRIDE(ProviderDispatchState, Base, state_of, binding, dispatch_id);
  }
  ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                          const ProviderDispatchOutcomeReceipt& outcome) override {
    ProviderDispatchOutcomeReceipt copy = outcome;
    return call_pure<ProviderDispatchOutcomePutResult>("settle", dispatch_id, std::move(copy));
  }
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view dispatch_receipt_id) override {
    return call_pure<std::optional<ProviderDispatchOutcomeReceipt>>("outcome", dispatch_id, dispatch_receipt_id);
  }
  ProviderDispatchOutcomePutResult settle_with_reply(std::string_view dispatch_id,
                                                     const ProviderDispatchOutcomeReceipt& outcome,
                                                     std::string_view reply) override {
    ProviderDispatchOutcomeReceipt copy = outcome;
    PYBIND11_OVERRIDE(ProviderDispatchOutcomePutResult, Base, settle_with_reply, dispatch_id, std::move(copy), reply);
  }
  std::optional<std::string> reply(std::string_view dispatch_id, std::string_view dispatch_receipt_id) override {
    PYBIND11_OVERRIDE(std::optional<std::string>, Base, reply, dispatch_id, dispatch_receipt_id);
  }

 private:
  // Calls the Python method `name`, which the subclass must define. A missing one fails while
  // the GIL is still held: raising the error needs the thread's interpreter state, and the
  // caller may have let go of the GIL around the store call.
  template <typename R, typename... Args>
  R call_pure(const char* name, Args&&... args) {
    EngineGil entered;
    py::function method = py::get_override(static_cast<const Base*>(this), name);
    if (!method) {
      py::pybind11_fail(std::string("Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::") +
                        name + "\"");
    }
    return py::detail::cast_safe<R>(method(std::forward<Args>(args)...));
  }
};

}  // namespace vantorel::pybind
