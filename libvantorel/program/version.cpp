/*
 * Builds, serializes and parses program versions: a bundle bound to an owner scope, an admission
 * profile and a policy, identified by an id sealed over all of these. The constructor computes the
 * id. serialize_canonical writes the same record with the id added. parse rebuilds the version
 * through the constructor and requires the recomputed id to equal the stated one.
 */
#include "vantorel/program/version.hpp"

#include "canonical_record.hpp"

namespace vantorel::program {

namespace {

constexpr std::string_view kFormat = "vantorel.program.version/1";
constexpr std::string_view kWhat = "program version";

}  // namespace

ProgramVersion::ProgramVersion(ProgramBundle bundle, std::string ownership_scope,
                               std::string admission_profile_id, std::string policy_id)
    : bundle_(std::move(bundle)),
      ownership_scope_(std::move(ownership_scope)),
      admission_profile_id_(std::move(admission_profile_id)),
      policy_id_(std::move(policy_id)) {
  // This record must match the one in serialize_canonical field for field, less the id, because
  // parse recomputes the id here and compares it with the stated one.
  json record{{"format", kFormat},
              {"bundle_id", bundle_.id()},
              {"owner_scope", ownership_scope_},
              {"execution_guarantee", to_string(bundle_.execution_guarantee())},
              {"admission_profile", admission_profile_id_},
              {"policy", policy_id_},
              {"bundle", bundle_.to_record()}};
  id_ = detail::seal_id(record);
}

std::string ProgramVersion::serialize_canonical() const {
  json record{{"format", kFormat},
              {"bundle_id", bundle_.id()},
              {"owner_scope", ownership_scope_},
              {"execution_guarantee", to_string(bundle_.execution_guarantee())},
              {"admission_profile", admission_profile_id_},
              {"policy", policy_id_},
              {"bundle", bundle_.to_record()},
              {"id", id_}};
  return canonical_json(record);
}

ProgramVersion ProgramVersion::parse(std::string_view text) {
  json record = detail::read_canonical(text, kFormat, kWhat);
  detail::Fields f(record, kWhat);
  f.expect_exactly({"format", "id", "bundle_id", "owner_scope", "execution_guarantee",
                    "admission_profile", "policy", "bundle"});
  detail::check_id(record, kWhat);
  // The embedded bundle is parsed first, so the repeated bundle_id and execution_guarantee fields
  // can be checked against it.
  ProgramBundle bundle = ProgramBundle::from_record(f.object("bundle"));
  if (bundle.id() != f.text("bundle_id") ||
      to_string(bundle.execution_guarantee()) != f.text("execution_guarantee")) {
    detail::refuse(kWhat, "bundle_id or execution_guarantee differs from the embedded bundle");
  }
  ProgramVersion version(std::move(bundle), f.text("owner_scope"), f.text("admission_profile"),
                         f.text("policy"));
  if (version.id() != f.text("id")) detail::refuse(kWhat, "the id does not match the content");
  return version;
}

}  // namespace vantorel::program
