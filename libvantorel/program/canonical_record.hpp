#pragma once
// The one canonical-text scheme of program records, and the checked readers of their members.
// Internal to the program library.
//
// A record is a JSON object written by canonical_json(); its "format" names the record kind
// and version, and its "id" (where it has one) is "sha256:" and the SHA-256 of the canonical
// text of the record without "id". Readers trust nothing: they refuse non-canonical text,
// missing, extra or mistyped members, and ids or hashes that do not match the content.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vantorel/core/json.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program::detail {

std::string sha256_tag(std::string_view text);

// Parses `text` and checks that it is exactly the canonical text of a JSON object whose
// "format" is `format`. `what` names the record in error messages.
json read_canonical(std::string_view text, std::string_view format, std::string_view what);

// Sets record["id"] from the rest of the record and returns it.
std::string seal_id(json& record);
// Checks record["id"] against the rest of the record.
void check_id(const json& record, std::string_view what);

// Member access that names the record and member in every error (std::invalid_argument).
class Fields {
 public:
  Fields(const json& object, std::string_view what);
  // Refuses members other than `keys`, and any of `keys` that is missing.
  void expect_exactly(std::initializer_list<std::string_view> keys) const;
  const json& at(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  const json& array(std::string_view key) const;
  const json& object(std::string_view key) const;

 private:
  const json& object_;
  std::string what_;
};

[[noreturn]] void refuse(std::string_view what, std::string_view problem);

json to_json(const ExecutableIdentity& identity);
ExecutableIdentity identity_from_json(const json& value);
json to_json(const ProgramDiagnostic& diagnostic);
ProgramDiagnostic diagnostic_from_json(const json& value);
json to_json(const ProgramFailure& failure);
ProgramFailure failure_from_json(const json& value);
json to_json(const ProgramUsage& usage);
ProgramUsage usage_from_json(const json& value);
json to_json(const RunBudget& budget);
RunBudget budget_from_json(const json& value);

}  // namespace vantorel::program::detail
