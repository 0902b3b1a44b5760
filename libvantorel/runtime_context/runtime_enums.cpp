/*
 * Turns each runtime enum into a display name by using its underlying value as an index into a
 * fixed table of names. Each table's order must match its enum's underlying values. A value past
 * the end of its table names as "?" instead of reading out of bounds.
 */
#include "vantorel/runtime_context/runtime_enums.hpp"

#include <array>

namespace vantorel {

namespace {

template <typename Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) noexcept {
  // An integer cast into the enum with no matching entry fails the bound check and yields "?",
  // including a negative value that wraps to a huge index.
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("?");
}

// Entry i names the enumerator whose underlying value is i, so adding or reordering enumerators
// needs the same edit in the matching table here.
constexpr std::array<std::string_view, 5> kTrust = {"UntrustedInput", "ModelOutput", "ToolOutput",
                                                    "Developer", "HostPolicy"};
constexpr std::array<std::string_view, 5> kKinds = {"RawHistory", "DerivedContext", "RequiredSkill",
                                                    "HookOutput", "HardConstraint"};
constexpr std::array<std::string_view, 2> kPlacements = {"BeforeLatestUser", "AfterLatestUser"};
constexpr std::array<std::string_view, 3> kProfiles = {"Legacy", "Recorded", "Strict"};
constexpr std::array<std::string_view, 6> kStates = {"Unavailable", "Missing", "AdmittedPending",
                                                     "Succeeded", "Failed", "ReconciliationRequired"};

}  // namespace

std::string_view to_string(RuntimeTrustClass value) noexcept { return name_of(value, kTrust); }
std::string_view to_string(ContextArtifactKind value) noexcept { return name_of(value, kKinds); }
std::string_view to_string(ContextPlacement value) noexcept { return name_of(value, kPlacements); }
std::string_view to_string(RuntimeGuaranteeProfile value) noexcept { return name_of(value, kProfiles); }
std::string_view to_string(ProviderDispatchState value) noexcept { return name_of(value, kStates); }

}  // namespace vantorel
