// Provider dispatch receipts and their outcome receipts.

#include <string_view>

#include "runtime_context/runtime_context.hpp"
#include "vantorel/runtime_context/dispatch_receipts.hpp"

namespace vantorel::pybind {

// Each data class is built empty and filled field by field. create turns the data into a receipt,
// parse rebuilds a receipt from its text, and receipts expose their fields read-only.
void register_dispatch_receipts(py::module_& m) {
  using Data = ProviderDispatchReceiptData;
  // The flag `streamed` stays unbound: the engine's dispatching sets it.
  py::class_<Data>(m, "ProviderDispatchReceiptData")
      .def(py::init<>())
      .def_readwrite("dispatch_id", &Data::dispatch_id)
      .def_readwrite("provider_binding_identity", &Data::provider_binding_identity)
      .def_readwrite("assembly_receipt_id", &Data::assembly_receipt_id)
      .def_readwrite("normalized_request_digest", &Data::normalized_request_digest)
      .def_readwrite("model", &Data::model);

  using Receipt = ProviderDispatchReceipt;
  // The dispatch receipt itself exposes only dispatch_id; the other fields of its data class have
  // no accessor here.
  py::class_<Receipt> receipt(m, "ProviderDispatchReceipt");
  receipt.def_static("create", [](const Data& data) { return Receipt::create(data); })
      .def_static("parse", [](std::string_view text) { return Receipt::parse(text); })
      .def_property_readonly("dispatch_id", &Receipt::dispatch_id);
  // The same identity binding is added to every record type in these bindings.
  bind_record_identity<Receipt>(receipt);

  using OutcomeData = ProviderDispatchOutcomeReceiptData;
  // The outcome's data fields match the outcome receipt's read-only properties one for one, so a
  // parsed outcome can be inspected field by field.
  py::class_<OutcomeData>(m, "ProviderDispatchOutcomeReceiptData")
      .def(py::init<>())
      .def_readwrite("dispatch_id", &OutcomeData::dispatch_id)
      .def_readwrite("dispatch_receipt_id", &OutcomeData::dispatch_receipt_id)
      .def_readwrite("state", &OutcomeData::state)
      .def_readwrite("response_digest", &OutcomeData::response_digest)
      .def_readwrite("error", &OutcomeData::error);

  using Outcome = ProviderDispatchOutcomeReceipt;
  py::class_<Outcome> outcome(m, "ProviderDispatchOutcomeReceipt");
  // No constructor is bound, so Python gets an outcome receipt only from these two static
  // factories.
  outcome.def_static("create", [](const OutcomeData& data) { return Outcome::create(data); })
      .def_static("parse", [](std::string_view text) { return Outcome::parse(text); })
      .def_property_readonly("dispatch_id", &Outcome::dispatch_id)
      .def_property_readonly("dispatch_receipt_id", &Outcome::dispatch_receipt_id)
      .def_property_readonly("state", &Outcome::state)
      .def_property_readonly("response_digest", &Outcome::response_digest)
      .def_property_readonly("error", &Outcome::error);
  bind_record_identity<Outcome>(outcome);
}

}  // namespace vantorel::pybind
