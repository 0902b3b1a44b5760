#pragma once
// History records: one message of a conversation feed with its place in the feed. A record
// names the record before it (`predecessor_id`), so a feed is a hash chain.
//
// Trust: a record may claim no more trust than its message's role warrants (a "user" message
// is UntrustedInput, "assistant" at most ModelOutput, "tool" at most ToolOutput, "system" and
// "developer" at most HostPolicy, any other role UntrustedInput). Claiming less is allowed.
//
// Thread-safety: immutable values; copies share one body and may be used from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantorel/core/json.hpp"
#include "vantorel/model/llm_types.hpp"
#include "vantorel/runtime_context/record_body.hpp"
#include "vantorel/runtime_context/runtime_enums.hpp"

namespace vantorel {

struct RuntimeHistoryRecordData {
  std::string feed_id;
  std::uint64_t sequence = 0;
  std::string message_id;
  RuntimeTrustClass trust = RuntimeTrustClass::UntrustedInput;
  ChatMessage message;
  std::optional<json> source_payload;
  std::optional<std::string> source_media_type;
  std::optional<std::string> predecessor_id;
};

// The most trust a message of `role` may claim.
RuntimeTrustClass trust_ceiling(std::string_view role) noexcept;

class RuntimeHistoryRecord {
 public:
  // Throws ContextRecordError for a trust above the role's ceiling, a trust without a member, an
  // empty predecessor id, text that is not UTF-8 or a source payload without a JSON text.
  static RuntimeHistoryRecord create(RuntimeHistoryRecordData data);
  // Reads a canonical text and recomputes the id; throws ContextRecordError when the stated id
  // differs or the text breaks a rule of create() (a trust its role does not warrant included).
  static RuntimeHistoryRecord parse(std::string_view text);

  const std::string& id() const noexcept { return body_->id; }
  std::string serialize_canonical() const { return body_->text; }
  const std::string& canonical_text() const noexcept { return body_->text; }
  const RuntimeHistoryRecordData& data() const noexcept { return body_->data; }

  const std::string& feed_id() const noexcept { return body_->data.feed_id; }
  std::uint64_t sequence() const noexcept { return body_->data.sequence; }
  const std::string& message_id() const noexcept { return body_->data.message_id; }
  RuntimeTrustClass trust() const noexcept { return body_->data.trust; }
  const ChatMessage& message() const noexcept { return body_->data.message; }
  const std::optional<json>& source_payload() const noexcept { return body_->data.source_payload; }
  const std::optional<std::string>& source_media_type() const noexcept {
    return body_->data.source_media_type;
  }
  const std::optional<std::string>& predecessor_id() const noexcept {
    return body_->data.predecessor_id;
  }

 private:
  explicit RuntimeHistoryRecord(RecordBodyPtr<RuntimeHistoryRecordData> body)
      : body_(std::move(body)) {}
  RecordBodyPtr<RuntimeHistoryRecordData> body_;
};

}  // namespace vantorel
