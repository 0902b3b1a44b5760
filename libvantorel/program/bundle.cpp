/*
 * Builds, seals and reads back a program bundle: a record of a program's source, registry
 * fingerprint, compiler identity, execution guarantee, executables, sealed graph definitions and
 * diagnostics. The constructor refuses duplicate graph names, recomputes each definition's hash
 * from its canonical JSON, then builds the record with record_of and takes its id from what
 * detail::seal_id adds. from_record checks a stored record's fields against the content it holds,
 * rebuilds a bundle through that same constructor, and refuses it when the recomputed id differs
 * from the stored one; parse reads canonical text first.
 */
#include "vantorel/program/bundle.hpp"

#include <set>
#include <stdexcept>

#include "canonical_record.hpp"

namespace vantorel::program {

namespace {

// Value of the record's "format" field; from_record refuses any other, and parse passes it to
// read_canonical.
constexpr std::string_view kFormat = "vantorel.program.bundle/1";
// Subject named in the refusal messages about a bundle record.
constexpr std::string_view kWhat = "program bundle";

json compiler_json(const CompilerIdentity& c) {
  return json{{"build_id", c.build_id},
              {"engine_digest", c.engine_digest},
              {"runtime_configuration", c.runtime_configuration},
              {"sealing_scheme", c.sealing_scheme},
              {"config_version", c.config_version}};
}

// Reads back the identity compiler_json writes; the key list passed to expect_exactly is the same
// five keys.
CompilerIdentity compiler_from_json(const json& value) {
  detail::Fields f(value, "bundle compiler identity");
  f.expect_exactly(
      {"build_id", "engine_digest", "runtime_configuration", "sealing_scheme", "config_version"});
  return {f.text("build_id"), f.text("engine_digest"), f.text("runtime_configuration"),
          f.text("sealing_scheme"), f.text("config_version")};
}

// Builds the record without its id; the vectors are written in their given order, so reordering
// executables, graphs or diagnostics gives a different record.
json record_of(const ProgramSource& source, const std::string& fingerprint,
               const CompilerIdentity& compiler, ExecutionGuarantee guarantee,
               const std::vector<ExecutableIdentity>& executables,
               const std::vector<SealedCoreDefinition>& sealed,
               const std::vector<ProgramDiagnostic>& diagnostics) {
  json executable_list = json::array();
  for (const auto& e : executables) executable_list.push_back(detail::to_json(e));
  json sealed_list = json::array();
  for (const auto& s : sealed) {
    // definition_hash is written as held; the constructor has already recomputed it from the
    // definition.
    sealed_list.push_back(
        json{{"name", s.name}, {"definition_hash", s.definition_hash}, {"definition", s.definition}});
  }
  json diagnostic_list = json::array();
  for (const auto& d : diagnostics) diagnostic_list.push_back(detail::to_json(d));
  // source_kind and source_hash repeat what the embedded source holds; from_record refuses a
  // record where they differ.
  return json{{"format", kFormat},
              {"source_kind", to_string(source.kind())},
              {"source_hash", source.source_hash()},
              {"execution_guarantee", to_string(guarantee)},
              {"registry_fingerprint", fingerprint},
              {"compiler", compiler_json(compiler)},
              {"source", source.to_record()},
              {"executables", std::move(executable_list)},
              {"sealed_core_definitions", std::move(sealed_list)},
              {"diagnostics", std::move(diagnostic_list)}};
}

}  // namespace

ProgramBundle::ProgramBundle(ProgramSource source, std::string registry_fingerprint,
                             CompilerIdentity compiler, ExecutionGuarantee execution_guarantee,
                             std::vector<ExecutableIdentity> executables,
                             std::vector<SealedCoreDefinition> sealed_core_definitions,
                             std::vector<ProgramDiagnostic> diagnostics)
    : source_(std::move(source)),
      registry_fingerprint_(std::move(registry_fingerprint)),
      compiler_(std::move(compiler)),
      execution_guarantee_(execution_guarantee),
      executables_(std::move(executables)),
      sealed_(std::move(sealed_core_definitions)),
      diagnostics_(std::move(diagnostics)) {
  // Graph names must be unique within a bundle: with graphs a, b, a, the third insert fails and
  // construction throws std::invalid_argument.
  std::set<std::string> names;
  for (auto& s : sealed_) {
    if (!names.insert(s.name).second) {
      throw std::invalid_argument("vantorel: a program bundle holds two graphs named '" + s.name +
                                  "'");
    }
    // Any hash the caller passed is overwritten, so a constructed bundle's definition_hash matches
    // its definition; this must happen before to_record below, since the record includes the
    // hashes.
    s.definition_hash = detail::sha256_tag(canonical_json(s.definition));
  }
  // The id is read from the record after detail::seal_id has added it, so it belongs to the full
  // record to_record produces.
  json record = to_record();
  id_ = record.at("id").get<std::string>();
}

// Rebuilt on every call rather than cached; both the constructor and serialize_canonical go
// through it.
json ProgramBundle::to_record() const {
  json record = record_of(source_, registry_fingerprint_, compiler_, execution_guarantee_,
                          executables_, sealed_, diagnostics_);
  detail::seal_id(record);
  return record;
}

// The canonical text of the same record, id included.
std::string ProgramBundle::serialize_canonical() const { return canonical_json(to_record()); }

// Checks run in this order: the key set and format, the id, the embedded source, the executables,
// each graph's hash, the diagnostics, and finally the id of the rebuilt bundle.
ProgramBundle ProgramBundle::from_record(const json& record) {
  detail::Fields f(record, kWhat);
  f.expect_exactly({"format", "id", "source_kind", "source_hash", "execution_guarantee",
                    "registry_fingerprint", "compiler", "source", "executables",
                    "sealed_core_definitions", "diagnostics"});
  if (f.text("format") != kFormat) detail::refuse(kWhat, "\"format\" must be \"" + std::string(kFormat) + "\"");
  detail::check_id(record, kWhat);
  // The source is rebuilt first so the top-level hash and kind can be compared with it.
  ProgramSource source = ProgramSource::from_record(f.object("source"));
  if (f.text("source_hash") != source.source_hash() ||
      source_kind_from_string(f.text("source_kind")) != source.kind()) {
    detail::refuse(kWhat, "source_hash or source_kind differs from the embedded source");
  }
  std::vector<ExecutableIdentity> executables;
  for (const json& item : f.array("executables")) {
    executables.push_back(detail::identity_from_json(item));
  }
  std::vector<SealedCoreDefinition> sealed;
  for (const json& item : f.array("sealed_core_definitions")) {
    detail::Fields s(item, "sealed core definition");
    s.expect_exactly({"name", "definition_hash", "definition"});
    SealedCoreDefinition definition{s.text("name"), s.text("definition_hash"),
                                    s.object("definition")};
    // Checked here because the constructor would replace a stale hash with the recomputed one, so
    // a mismatched stored hash would otherwise pass unnoticed.
    if (definition.definition_hash != detail::sha256_tag(canonical_json(definition.definition))) {
      detail::refuse(kWhat, "sealed definition '" + definition.name +
                                "' does not match its definition_hash");
    }
    sealed.push_back(std::move(definition));
  }
  std::vector<ProgramDiagnostic> diagnostics;
  for (const json& item : f.array("diagnostics")) {
    diagnostics.push_back(detail::diagnostic_from_json(item));
  }
  // Rebuilding through the constructor recomputes the hashes and the id, and rejects duplicate
  // graph names with std::invalid_argument rather than through refuse.
  ProgramBundle bundle(std::move(source), f.text("registry_fingerprint"),
                       compiler_from_json(f.object("compiler")),
                       execution_guarantee_from_string(f.text("execution_guarantee")),
                       std::move(executables), std::move(sealed), std::move(diagnostics));
  // The stored id must equal the one the rebuilt content produces, so a change to any field the
  // record covers shows up here.
  if (bundle.id() != f.text("id")) detail::refuse(kWhat, "the id does not match the content");
  return bundle;
}

ProgramBundle ProgramBundle::parse(std::string_view text) {
  // read_canonical receives the expected format and subject and returns the parsed record for
  // from_record to check.
  return from_record(detail::read_canonical(text, kFormat, kWhat));
}

}  // namespace vantorel::program
