#pragma once
// The lifecycle-hook model: where a hook fires, how it is delivered, what its failure does, which
// runtime events it selects (a predicate tree) and what input its target receives (an input
// mapper). A HookDefinition is a validated, immutable HookDefinitionData with a canonical text.
//
// Thread-safety: plain values; concurrent reads of an unchanging value are safe.

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel {

enum class HookPhase : std::uint8_t {
  MessageAdmitted,
  BeforeProviderRequest,
  AfterProviderResponse,
  BeforeToolExecution,
  AfterToolExecution,
  CheckpointPublished,
  BeforeTerminalPublication,
  RunFailed,
  RunCancelled,
};

enum class HookDelivery : std::uint8_t { BlockingMandatory, DurableObservational };
enum class HookFailureMode : std::uint8_t { FailClosed, Continue };
enum class HookIdempotency : std::uint8_t { Idempotent, NonIdempotent };
enum class HookPredicateKind : std::uint8_t { True, All, Any, Not, Equals, Exists };
enum class RuntimeEventField : std::uint8_t { Type, OwnerScope, RunId, DataPointer };
enum class HookInputMapperKind : std::uint8_t { JsonPointer, Template, HostMapper };
// Ordered by reach: a larger number reaches further.
enum class ToolEffectClass : std::uint8_t { Unknown, ReadOnly, ExternalRead, WorkspaceWrite, ExternalWrite };

// Member names as they appear in canonical texts and messages; "?" for a number without a member.
std::string_view to_string(HookPhase value) noexcept;
std::string_view to_string(HookDelivery value) noexcept;
std::string_view to_string(HookFailureMode value) noexcept;
std::string_view to_string(HookIdempotency value) noexcept;
std::string_view to_string(HookPredicateKind value) noexcept;
std::string_view to_string(RuntimeEventField value) noexcept;
std::string_view to_string(HookInputMapperKind value) noexcept;
std::string_view to_string(ToolEffectClass value) noexcept;

// What happened at a lifecycle point, as hooks see it. `type` is the phase's name for events the
// graph engine raises.
struct RuntimeEvent {
  HookPhase phase = HookPhase::MessageAdmitted;
  std::string type;
  std::string owner_scope;
  std::string run_id;
  json data;
};

// A predicate tree over a RuntimeEvent. `True` holds always; `All`, `Any` and `Not` combine their
// children (`Not` takes exactly one); `Equals` compares `field` with `value`; `Exists` holds when
// `field` is present (a non-empty text, or a location in the data).
struct HookPredicate {
  HookPredicateKind kind = HookPredicateKind::True;
  RuntimeEventField field = RuntimeEventField::Type;
  std::string pointer;  // a JSON pointer into the event's data, for DataPointer
  json value;
  std::vector<HookPredicate> children;

  bool matches(const RuntimeEvent& event) const;
};

// How a target's input is derived from the event: the data at `json_pointer` (null when absent;
// the empty pointer is the whole data), `value_template` with its placeholders filled, or the
// whole event handed to the host mapper `host_mapper_id`.
//
// Template placeholders: a string that is exactly "{{type}}", "{{owner_scope}}", "{{run_id}}",
// "{{data}}" or "{{data/<JSON pointer>}}" is replaced by that part of the event; every other
// value is kept as it is.
struct HookInputMapper {
  HookInputMapperKind kind = HookInputMapperKind::JsonPointer;
  std::string json_pointer;
  json value_template;
  std::string host_mapper_id;

  json map(const RuntimeEvent& event) const;
};

struct HookDefinitionData {
  std::string definition_id;
  std::uint32_t priority = 0;  // lower runs first
  HookPhase phase = HookPhase::MessageAdmitted;
  HookDelivery delivery = HookDelivery::BlockingMandatory;
  HookFailureMode failure_mode = HookFailureMode::FailClosed;
  HookIdempotency idempotency = HookIdempotency::Idempotent;
  ToolEffectClass effect = ToolEffectClass::ReadOnly;
  std::string target_id;
  std::set<std::string> required_capabilities;
  HookPredicate predicate;
  HookInputMapper input_mapper;
};

// Thrown by create() and parse() for a definition they reject; the message names the field.
class HookDefinitionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class HookDefinition {
 public:
  // Validates `data`: non-empty UTF-8 ids, every enumeration a named member, a well-formed
  // predicate tree (valid pointers, `Not` with one child, leaves without children) and a usable
  // input mapper. Throws HookDefinitionError.
  static HookDefinition create(HookDefinitionData data);
  // Reads a canonical text (any JSON layout of the same members is accepted) and validates it
  // as create() does. Throws HookDefinitionError.
  static HookDefinition parse(std::string_view text);

  const std::string& id() const noexcept { return data_.definition_id; }
  const HookDefinitionData& data() const noexcept { return data_; }
  // Sorted keys, no whitespace: equal definitions give equal texts.
  std::string serialize_canonical() const;

 private:
  explicit HookDefinition(HookDefinitionData data) : data_(std::move(data)) {}
  HookDefinitionData data_;

  // The bindings write through HookDefinition.data in place.
  friend HookDefinitionData& mutable_data(HookDefinition& definition) noexcept;
};

inline HookDefinitionData& mutable_data(HookDefinition& definition) noexcept {
  return definition.data_;
}

// A lifecycle boundary that its mandatory hooks refused to let pass.
class HookBoundaryBlocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantorel
