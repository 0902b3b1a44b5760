/*
 * Reads and writes the canonical JSON text of program records, and gives their parsers one checked
 * way to read members. read_canonical accepts a text only if it parses to an object,
 * re-serializing that object with canonical_json gives back the same bytes, and its "format"
 * matches. seal_id and check_id derive "id" from the canonical text of every other member, so a
 * record must be complete before it is sealed. Fields wraps one object and turns each missing,
 * extra or mistyped member into a std::invalid_argument naming the record. Each to_json /
 * *_from_json pair writes and demands exactly the same member names.
 */
#include "canonical_record.hpp"

#include <limits>
#include <stdexcept>

#include "vantorel/core/sha256.hpp"

namespace vantorel::program::detail {

// The digest covers the given text as it is, with no canonicalising of its own, so callers pass
// canonical_json output to get a stable tag.
std::string sha256_tag(std::string_view text) { return "sha256:" + vantorel::detail::sha256_hex(text); }

// Every refusal in this file ends here, so all of them are std::invalid_argument with messages of
// the form "vantorel: <what>: <problem>". The header marks this [[noreturn]], which lets
// Fields::u64 end without a return statement.
void refuse(std::string_view what, std::string_view problem) {
  throw std::invalid_argument("vantorel: " + std::string(what) + ": " + std::string(problem));
}

// Only json::exception from parsing is caught and reworded here; other exceptions propagate
// unchanged.
json read_canonical(std::string_view text, std::string_view format, std::string_view what) {
  json value;
  try {
    value = parse_json(text);
  } catch (const json::exception& error) {
    refuse(what, std::string("not valid JSON (truncated or damaged text?): ") + error.what());
  }
  if (!value.is_object()) refuse(what, "the text is not a JSON object");
  std::string canonical;
  try {
    // canonical_json may refuse a value it cannot write canonically; that message is passed on
    // under the record's name.
    canonical = canonical_json(value);
  } catch (const std::exception& error) {
    refuse(what, error.what());
  }
  // A byte comparison refuses any other spacing, member order or number spelling, even when the
  // JSON means the same. Each record therefore has one text, so ids and hashes taken over it stay
  // stable.
  if (canonical != text) {
    refuse(what, "the text is not in canonical form; pass the text serialize_canonical() "
                 "returned, unchanged");
  }
  // The format check runs only after the canonical check. A missing, non-string or different
  // "format" gets the same message.
  auto it = value.find("format");
  if (it == value.end() || !it->is_string() || it->get<std::string>() != format) {
    refuse(what, "\"format\" must be \"" + std::string(format) + "\"");
  }
  return value;
}

// Erasing "id" from a copy lets one function serve both callers. When sealing there is no id yet
// and the erase does nothing; when checking, the stored id is left out of its own hash.
static std::string id_of(const json& record) {
  json body = record;
  body.erase("id");
  return sha256_tag(canonical_json(body));
}

std::string seal_id(json& record) {
  std::string id = id_of(record);
  // Adding "id" after hashing does not change the hash, because id_of removes it again. A later
  // change to any other member makes check_id refuse.
  record["id"] = id;
  return id;
}

void check_id(const json& record, std::string_view what) {
  auto it = record.find("id");
  if (it == record.end() || !it->is_string()) refuse(what, "member \"id\" must be a string");
  // The id is recomputed from the current content rather than trusted, so any edit to another
  // member after sealing shows up as a mismatch.
  if (it->get<std::string>() != id_of(record)) {
    refuse(what, "the id does not match the content (the text was changed after it was made)");
  }
}

// object_ is a reference, so the JSON object must outlive this Fields. what_ is copied, so the
// name may be a temporary.
Fields::Fields(const json& object, std::string_view what) : object_(object), what_(what) {
  if (!object_.is_object()) refuse(what_, "must be a JSON object");
}

void Fields::expect_exactly(std::initializer_list<std::string_view> keys) const {
  // Each expected key is looked up first, so a missing member is reported before an unknown one.
  for (std::string_view key : keys) at(key);
  // With distinct keys all present, equal sizes leave no room for extra members, so the
  // unknown-member scan runs only when the counts differ.
  if (object_.size() != keys.size()) {
    for (const auto& member : object_.items()) {
      bool known = false;
      for (std::string_view key : keys) known = known || key == member.key();
      if (!known) refuse(what_, "unknown member \"" + member.key() + "\"");
    }
  }
}

const json& Fields::at(std::string_view key) const {
  auto it = object_.find(std::string(key));
  if (it == object_.end()) refuse(what_, "member \"" + std::string(key) + "\" is missing");
  return *it;
}

std::string Fields::text(std::string_view key) const {
  const json& value = at(key);
  if (!value.is_string()) refuse(what_, "member \"" + std::string(key) + "\" must be a string");
  return value.get<std::string>();
}

// A value stored as unsigned, or as a signed integer of at least zero, is accepted. Negatives,
// floating-point numbers and non-numbers are refused.
std::uint64_t Fields::u64(std::string_view key) const {
  const json& value = at(key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  refuse(what_, "member \"" + std::string(key) + "\" must be a non-negative integer");
}

std::uint32_t Fields::u32(std::string_view key) const {
  std::uint64_t value = u64(key);
  // For example, 4294967295 passes and 4294967296 is refused.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    refuse(what_, "member \"" + std::string(key) + "\" exceeds the 32-bit range");
  }
  return static_cast<std::uint32_t>(value);
}

const json& Fields::array(std::string_view key) const {
  const json& value = at(key);
  if (!value.is_array()) refuse(what_, "member \"" + std::string(key) + "\" must be an array");
  return value;
}

const json& Fields::object(std::string_view key) const {
  const json& value = at(key);
  if (!value.is_object()) refuse(what_, "member \"" + std::string(key) + "\" must be an object");
  return value;
}

json to_json(const ExecutableIdentity& identity) {
  return json{{"kind", to_string(identity.kind)},
              {"name", identity.name},
              {"semantic_version", identity.semantic_version},
              {"implementation_digest", identity.implementation_digest}};
}

ExecutableIdentity identity_from_json(const json& value) {
  Fields f(value, "executable identity");
  f.expect_exactly({"kind", "name", "semantic_version", "implementation_digest"});
  // Braced initialisation fills ExecutableIdentity in its member order, so this argument order
  // must follow that struct.
  return {executable_kind_from_string(f.text("kind")), f.text("name"), f.text("semantic_version"),
          f.text("implementation_digest")};
}

json to_json(const ProgramDiagnostic& d) {
  json notes = json::array();
  for (const auto& note : d.notes) {
    notes.push_back(json{{"path", note.path},
                         {"message", note.message},
                         {"line", note.line},
                         {"column", note.column}});
  }
  return json{{"code", d.code},         {"severity", d.severity}, {"path", d.path},
              {"line", d.line},         {"column", d.column},     {"message", d.message},
              {"witness", d.witness},   {"notes", std::move(notes)}};
}

ProgramDiagnostic diagnostic_from_json(const json& value) {
  Fields f(value, "program diagnostic");
  f.expect_exactly({"code", "severity", "path", "line", "column", "message", "witness", "notes"});
  ProgramDiagnostic d;
  d.code = f.text("code");
  d.severity = f.text("severity");
  d.path = f.text("path");
  d.line = f.u32("line");
  d.column = f.u32("column");
  d.message = f.text("message");
  // The witness is taken as whatever JSON value is stored; only its presence is checked.
  d.witness = f.at("witness");
  // Each note must be an object with exactly these four members.
  for (const json& item : f.array("notes")) {
    Fields n(item, "diagnostic note");
    n.expect_exactly({"path", "message", "line", "column"});
    d.notes.push_back({n.text("path"), n.text("message"), n.u32("line"), n.u32("column")});
  }
  return d;
}

json to_json(const ProgramFailure& failure) {
  return json{{"code", failure.code},
              {"message", failure.message},
              {"operation_id", failure.operation_id},
              {"core_node", failure.core_node},
              {"attempts", failure.attempts},
              {"witness", failure.witness}};
}

ProgramFailure failure_from_json(const json& value) {
  Fields f(value, "program failure");
  f.expect_exactly({"code", "message", "operation_id", "core_node", "attempts", "witness"});
  // attempts is limited to 32 bits; the witness, as in diagnostics, may be any JSON value.
  return {f.text("code"), f.text("message"), f.text("operation_id"), f.text("core_node"),
          f.u32("attempts"), f.at("witness")};
}

json to_json(const ProgramUsage& u) {
  return json{{"wall_time_ms", u.wall_time_ms},
              {"model_tokens", u.model_tokens},
              {"monetary_microunits", u.monetary_microunits},
              {"program_operations", u.program_operations},
              {"core_steps", u.core_steps},
              {"peak_concurrency", u.peak_concurrency}};
}

ProgramUsage usage_from_json(const json& value) {
  Fields f(value, "program usage");
  f.expect_exactly({"wall_time_ms", "model_tokens", "monetary_microunits", "program_operations",
                    "core_steps", "peak_concurrency"});
  // Every counter is read as 64 bits except peak_concurrency, which must fit 32 bits.
  return {f.u64("wall_time_ms"),       f.u64("model_tokens"), f.u64("monetary_microunits"),
          f.u64("program_operations"), f.u64("core_steps"),   f.u32("peak_concurrency")};
}

json to_json(const RunBudget& b) {
  return json{{"wall_time_ms", b.wall_time_ms},
              {"model_tokens", b.model_tokens},
              {"monetary_microunits", b.monetary_microunits},
              {"max_concurrency", b.max_concurrency},
              {"max_program_operations", b.max_program_operations},
              {"max_core_steps", b.max_core_steps},
              {"max_dynamic_compiles", b.max_dynamic_compiles},
              {"max_child_depth", b.max_child_depth},
              {"max_total_children", b.max_total_children}};
}

RunBudget budget_from_json(const json& value) {
  Fields f(value, "run budget");
  f.expect_exactly({"wall_time_ms", "model_tokens", "monetary_microunits", "max_concurrency",
                    "max_program_operations", "max_core_steps", "max_dynamic_compiles",
                    "max_child_depth", "max_total_children"});
  // The u32/u64 choice per member must match the field types of RunBudget, and the argument order
  // must match its declaration order.
  return {f.u64("wall_time_ms"),         f.u64("model_tokens"),   f.u64("monetary_microunits"),
          f.u32("max_concurrency"),      f.u64("max_program_operations"),
          f.u64("max_core_steps"),       f.u64("max_dynamic_compiles"),
          f.u32("max_child_depth"),      f.u64("max_total_children")};
}

}  // namespace vantorel::program::detail
