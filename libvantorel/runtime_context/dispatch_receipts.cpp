#include "vantorel/runtime_context/dispatch_receipts.hpp"

#include "record_codec.hpp"

namespace vantorel {

namespace {

namespace codec = record_codec;

constexpr std::string_view kDispatchType = "vantorel.provider-dispatch-receipt/1";
constexpr std::string_view kDispatch = "provider dispatch receipt";
constexpr std::string_view kOutcomeType = "vantorel.provider-dispatch-outcome/1";
constexpr std::string_view kOutcome = "provider dispatch outcome receipt";

void validate(const ProviderDispatchReceiptData& data) {
  codec::check_non_empty(data.dispatch_id, "dispatch_id", kDispatch);
  codec::check_non_empty(data.provider_binding_identity, "provider_binding_identity", kDispatch);
  codec::check_utf8(data.assembly_receipt_id, "assembly_receipt_id", kDispatch);
  codec::check_utf8(data.normalized_request_digest, "normalized_request_digest", kDispatch);
  codec::check_utf8(data.model, "model", kDispatch);
}

void validate(const ProviderDispatchOutcomeReceiptData& data) {
  codec::check_non_empty(data.dispatch_id, "dispatch_id", kOutcome);
  codec::check_non_empty(data.dispatch_receipt_id, "dispatch_receipt_id", kOutcome);
  codec::check_utf8(data.response_digest, "response_digest", kOutcome);
  codec::check_utf8(data.error, "error", kOutcome);
  switch (data.state) {
    case ProviderDispatchState::Succeeded:
      if (!data.error.empty()) codec::reject(kOutcome, "a Succeeded outcome has no error");
      break;
    case ProviderDispatchState::Failed:
      if (data.error.empty()) codec::reject(kOutcome, "a Failed outcome needs an error text");
      break;
    case ProviderDispatchState::ReconciliationRequired:
      break;
    default:
      codec::reject(kOutcome, "state must settle the dispatch (Succeeded, Failed or "
                              "ReconciliationRequired), not " + std::string(to_string(data.state)));
  }
}

}  // namespace

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData data) {
  validate(data);
  json body = codec::new_body(kDispatchType);
  body["assembly_receipt_id"] = data.assembly_receipt_id;
  body["dispatch_id"] = data.dispatch_id;
  body["model"] = data.model;
  body["normalized_request_digest"] = data.normalized_request_digest;
  body["provider_binding_identity"] = data.provider_binding_identity;
  body["streamed"] = data.streamed;
  return ProviderDispatchReceipt(codec::seal(std::move(data), body));
}

ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
  const codec::Opened opened = codec::open(text, kDispatchType, kDispatch);
  codec::BodyReader reader(opened.body, kDispatch);
  ProviderDispatchReceiptData data;
  data.assembly_receipt_id = reader.text("assembly_receipt_id");
  data.dispatch_id = reader.text("dispatch_id");
  data.model = reader.text("model");
  data.normalized_request_digest = reader.text("normalized_request_digest");
  data.provider_binding_identity = reader.text("provider_binding_identity");
  data.streamed = reader.boolean("streamed");
  reader.finish();
  ProviderDispatchReceipt receipt = create(std::move(data));
  codec::check_stated(opened.id, receipt.id(), "id", kDispatch);
  return receipt;
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData data) {
  validate(data);
  json body = codec::new_body(kOutcomeType);
  body["dispatch_id"] = data.dispatch_id;
  body["dispatch_receipt_id"] = data.dispatch_receipt_id;
  body["error"] = data.error;
  body["response_digest"] = data.response_digest;
  body["state"] = std::string(to_string(data.state));
  return ProviderDispatchOutcomeReceipt(codec::seal(std::move(data), body));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
  const codec::Opened opened = codec::open(text, kOutcomeType, kOutcome);
  codec::BodyReader reader(opened.body, kOutcome);
  ProviderDispatchOutcomeReceiptData data;
  data.dispatch_id = reader.text("dispatch_id");
  data.dispatch_receipt_id = reader.text("dispatch_receipt_id");
  data.error = reader.text("error");
  data.response_digest = reader.text("response_digest");
  data.state = reader.enumeration<ProviderDispatchState>("state");
  reader.finish();
  ProviderDispatchOutcomeReceipt receipt = create(std::move(data));
  codec::check_stated(opened.id, receipt.id(), "id", kOutcome);
  return receipt;
}

}  // namespace vantorel
