/*
 * Creates and parses the two sealed record kinds of a provider dispatch: the receipt made when a
 * request is dispatched and the outcome receipt that settles it. create validates the data, writes
 * the body through the kind's field list and seals it into an id and canonical text. parse opens a
 * text of the matching type, reads the same field list, rebuilds through create and compares the
 * recomputed id with the stated one.
 */
#include "vantorel/runtime_context/dispatch_receipts.hpp"

#include "record_codec.hpp"

namespace vantorel {

namespace {

namespace codec = record_codec;

// The type carries the format version; open() refuses any text whose body type differs, so these
// parsers read only "/1" texts.
constexpr std::string_view kDispatchType = "vantorel.provider-dispatch-receipt/1";
constexpr std::string_view kDispatch = "provider dispatch receipt";
constexpr std::string_view kOutcomeType = "vantorel.provider-dispatch-outcome/1";
constexpr std::string_view kOutcome = "provider dispatch outcome receipt";

// Only the two identifying ids must be non-empty; the other texts may be empty but must be UTF-8.
// streamed is a bool and needs no check.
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
  // Succeeded must carry no error, Failed must carry one, ReconciliationRequired may do either.
  // Any other state, such as AdmittedPending or Missing, is refused because an outcome exists only
  // to settle a dispatch.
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

// One list both writes and reads the body, in alphabetical key order; each member is read once, so
// BodyReader::finish balances on a body written from this list.
constexpr auto kDispatchFields = [](auto& data, auto&& member) {
  member("assembly_receipt_id", data.assembly_receipt_id);
  member("dispatch_id", data.dispatch_id);
  member("model", data.model);
  member("normalized_request_digest", data.normalized_request_digest);
  member("provider_binding_identity", data.provider_binding_identity);
  member("streamed", data.streamed);
};

constexpr auto kOutcomeFields = [](auto& data, auto&& member) {
  member("dispatch_id", data.dispatch_id);
  member("dispatch_receipt_id", data.dispatch_receipt_id);
  member("error", data.error);
  member("response_digest", data.response_digest);
  member("state", data.state);
};

}  // namespace

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData data) {
  validate(data);
  const json body = codec::body_of(kDispatchType, data, kDispatchFields);
  return ProviderDispatchReceipt(codec::seal(std::move(data), body));
}

// Rebuilding through create means a text whose fields break validate() is refused exactly as
// create refuses the data.
ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
  return codec::parse_record<ProviderDispatchReceiptData>(text, kDispatchType, kDispatch, kDispatchFields, create);
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData data) {
  validate(data);
  const json body = codec::body_of(kOutcomeType, data, kOutcomeFields);
  return ProviderDispatchOutcomeReceipt(codec::seal(std::move(data), body));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
  return codec::parse_record<ProviderDispatchOutcomeReceiptData>(text, kOutcomeType, kOutcome, kOutcomeFields,
                                                                 create);
}

}  // namespace vantorel
