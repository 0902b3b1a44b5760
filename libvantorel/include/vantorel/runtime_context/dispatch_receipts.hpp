#pragma once
// Provider dispatch receipts: one record per model call routed to a provider (which dispatch,
// through which provider binding, under which assembly receipt, for which request and model),
// and one outcome record that settles it.
//
// Thread-safety: immutable values; copies share one body and may be used from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantorel/runtime_context/record_body.hpp"
#include "vantorel/runtime_context/runtime_enums.hpp"

namespace vantorel {

struct ProviderDispatchReceiptData {
  std::string dispatch_id;
  std::string provider_binding_identity;
  std::string assembly_receipt_id;
  std::string normalized_request_digest;
  std::string model;
  bool streamed = false;  // the response was requested as a stream
};

class ProviderDispatchReceipt {
 public:
  // Rules: dispatch_id and provider_binding_identity are not empty; every text is UTF-8.
  // Throws ContextRecordError.
  static ProviderDispatchReceipt create(ProviderDispatchReceiptData data);
  static ProviderDispatchReceipt parse(std::string_view text);

  const std::string& id() const noexcept { return body_->id; }
  std::string serialize_canonical() const { return body_->text; }
  const std::string& canonical_text() const noexcept { return body_->text; }
  const ProviderDispatchReceiptData& data() const noexcept { return body_->data; }

  const std::string& dispatch_id() const noexcept { return body_->data.dispatch_id; }
  const std::string& provider_binding_identity() const noexcept {
    return body_->data.provider_binding_identity;
  }
  const std::string& assembly_receipt_id() const noexcept { return body_->data.assembly_receipt_id; }
  const std::string& normalized_request_digest() const noexcept {
    return body_->data.normalized_request_digest;
  }
  const std::string& model() const noexcept { return body_->data.model; }

 private:
  explicit ProviderDispatchReceipt(RecordBodyPtr<ProviderDispatchReceiptData> body)
      : body_(std::move(body)) {}
  RecordBodyPtr<ProviderDispatchReceiptData> body_;
};

struct ProviderDispatchOutcomeReceiptData {
  std::string dispatch_id;
  std::string dispatch_receipt_id;
  ProviderDispatchState state = ProviderDispatchState::ReconciliationRequired;
  std::string response_digest;
  std::string error;
};

class ProviderDispatchOutcomeReceipt {
 public:
  // Rules: dispatch_id and dispatch_receipt_id are not empty; the state settles a dispatch
  // (Succeeded, Failed or ReconciliationRequired); Succeeded has no error;
  // Failed has an error. Throws ContextRecordError.
  static ProviderDispatchOutcomeReceipt create(ProviderDispatchOutcomeReceiptData data);
  static ProviderDispatchOutcomeReceipt parse(std::string_view text);

  const std::string& id() const noexcept { return body_->id; }
  std::string serialize_canonical() const { return body_->text; }
  const std::string& canonical_text() const noexcept { return body_->text; }
  const ProviderDispatchOutcomeReceiptData& data() const noexcept { return body_->data; }

  const std::string& dispatch_id() const noexcept { return body_->data.dispatch_id; }
  const std::string& dispatch_receipt_id() const noexcept { return body_->data.dispatch_receipt_id; }
  ProviderDispatchState state() const noexcept { return body_->data.state; }
  const std::string& response_digest() const noexcept { return body_->data.response_digest; }
  const std::string& error() const noexcept { return body_->data.error; }

 private:
  explicit ProviderDispatchOutcomeReceipt(RecordBodyPtr<ProviderDispatchOutcomeReceiptData> body)
      : body_(std::move(body)) {}
  RecordBodyPtr<ProviderDispatchOutcomeReceiptData> body_;
};

}  // namespace vantorel
