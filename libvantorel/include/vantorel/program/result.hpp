#pragma once
// The terminal outcome of one program run. A value with a canonical text in the scheme of
// bundle.hpp; its id covers everything it holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program {

struct ProgramResultFields {
  ProgramTerminalStatus status = ProgramTerminalStatus::Completed;
  std::string run_id;
  std::string program_version_id;
  json output;
  ProgramUsage usage;
  RunBudget remaining_budget;
  std::vector<std::string> execution_trace;
  std::optional<ProgramFailure> failure;
};

class ProgramResult {
 public:
  explicit ProgramResult(ProgramResultFields fields);

  // Throws std::invalid_argument for text that is not a canonical result text or whose id
  // does not match its content.
  static ProgramResult parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  ProgramTerminalStatus status() const noexcept { return fields_.status; }
  const std::string& run_id() const noexcept { return fields_.run_id; }
  const std::string& program_version_id() const noexcept { return fields_.program_version_id; }
  const json& output() const noexcept { return fields_.output; }
  const ProgramUsage& usage() const noexcept { return fields_.usage; }
  const RunBudget& remaining_budget() const noexcept { return fields_.remaining_budget; }
  const std::vector<std::string>& execution_trace() const noexcept {
    return fields_.execution_trace;
  }
  const std::optional<ProgramFailure>& failure() const noexcept { return fields_.failure; }

  std::string serialize_canonical() const;

 private:
  ProgramResultFields fields_;
  std::string id_;
};

}  // namespace vantorel::program
