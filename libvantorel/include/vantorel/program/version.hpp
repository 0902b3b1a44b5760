#pragma once
// A bundle admitted for one owner scope: what a runtime runs. A value with a canonical text in
// the scheme of bundle.hpp; its id covers the bundle, the owner scope and the admission.

#include <string>
#include <string_view>

#include "vantorel/program/bundle.hpp"

namespace vantorel::program {

class ProgramVersion {
 public:
  // Made by a catalog once it has admitted `bundle`; the id is computed here.
  ProgramVersion(ProgramBundle bundle, std::string ownership_scope,
                 std::string admission_profile_id, std::string policy_id);

  // Throws std::invalid_argument for text that is not a canonical version text, or whose id,
  // bundle id or hashes do not match its content.
  static ProgramVersion parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  const std::string& bundle_id() const noexcept { return bundle_.id(); }
  const std::string& ownership_scope() const noexcept { return ownership_scope_; }
  ExecutionGuarantee execution_guarantee() const noexcept {
    return bundle_.execution_guarantee();
  }
  const ProgramBundle& bundle() const noexcept { return bundle_; }
  const std::string& admission_profile_id() const noexcept { return admission_profile_id_; }
  const std::string& policy_id() const noexcept { return policy_id_; }

  std::string serialize_canonical() const;

 private:
  ProgramBundle bundle_;
  std::string ownership_scope_;
  std::string admission_profile_id_;
  std::string policy_id_;
  std::string id_;
};

}  // namespace vantorel::program
