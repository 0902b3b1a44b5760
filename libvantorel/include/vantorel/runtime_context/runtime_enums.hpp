#pragma once
// The one-byte enumerations of the runtime-context layer. Numbers are part of the stored and
// canonical forms of records: never renumber a member.

#include <cstdint>
#include <string_view>

namespace vantorel {

// Who a history entry comes from, from least to most trusted.
enum class RuntimeTrustClass : std::uint8_t { UntrustedInput, ModelOutput, ToolOutput, Developer, HostPolicy };

enum class ContextArtifactKind : std::uint8_t {
  RawHistory,
  DerivedContext,
  RequiredSkill,
  HookOutput,
  HardConstraint,
};

enum class ContextPlacement : std::uint8_t { BeforeLatestUser, AfterLatestUser };

enum class RuntimeGuaranteeProfile : std::uint8_t { Legacy, Recorded, Strict };

enum class ContextStoreAppendResult : std::uint8_t { Appended, AlreadyPresent, Conflict };
enum class ContextArtifactPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
enum class ProviderDispatchReceiptPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
enum class ProviderDispatchOutcomePutResult : std::uint8_t { Stored, AlreadyPresent, Conflict, MissingDispatch };

enum class ProviderDispatchState : std::uint8_t {
  Unavailable,  // the store cannot tell (it keeps no journal of its own)
  Missing,      // no dispatch under that id
  AdmittedPending,
  Succeeded,
  Failed,
  ReconciliationRequired,
};

// Member names as canonical texts and messages use them; "?" for a number without a member.
std::string_view to_string(RuntimeTrustClass value) noexcept;
std::string_view to_string(ContextArtifactKind value) noexcept;
std::string_view to_string(ContextPlacement value) noexcept;
std::string_view to_string(RuntimeGuaranteeProfile value) noexcept;
std::string_view to_string(ProviderDispatchState value) noexcept;

}  // namespace vantorel
