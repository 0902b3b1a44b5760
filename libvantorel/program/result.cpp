/*
 * Turns a program's result into a sealed canonical record and reads one back. record_of lays out
 * every field except the id. The constructor seals the id over that record, serialize_canonical
 * adds the id back, and parse checks the format, the exact key set and the id before it rebuilds
 * the fields.
 */
#include "vantorel/program/result.hpp"

#include "canonical_record.hpp"

namespace vantorel::program {

namespace {

constexpr std::string_view kFormat = "vantorel.program.result/1";
constexpr std::string_view kWhat = "program result";

json record_of(const ProgramResultFields& r) {
  return json{{"format", kFormat},
              {"status", to_string(r.status)},
              {"run_id", r.run_id},
              {"program_version_id", r.program_version_id},
              {"output", r.output},
              {"usage", detail::to_json(r.usage)},
              {"remaining_budget", detail::to_json(r.remaining_budget)},
              {"execution_trace", r.execution_trace},
              {"failure", r.failure ? detail::to_json(*r.failure) : json()}};
}

}  // namespace

ProgramResult::ProgramResult(ProgramResultFields fields) : fields_(std::move(fields)) {
  json record = record_of(fields_);
  // The id is sealed over the record without its id, so changing any field changes the id.
  id_ = detail::seal_id(record);
}

std::string ProgramResult::serialize_canonical() const {
  json record = record_of(fields_);
  record["id"] = id_;
  return canonical_json(record);
}

ProgramResult ProgramResult::parse(std::string_view text) {
  json record = detail::read_canonical(text, kFormat, kWhat);
  detail::Fields f(record, kWhat);
  // A missing key or an extra one refuses the text.
  f.expect_exactly({"format", "id", "status", "run_id", "program_version_id", "output", "usage",
                    "remaining_budget", "execution_trace", "failure"});
  detail::check_id(record, kWhat);
  ProgramResultFields fields;
  fields.status = terminal_status_from_string(f.text("status"));
  fields.run_id = f.text("run_id");
  fields.program_version_id = f.text("program_version_id");
  fields.output = f.at("output");
  fields.usage = detail::usage_from_json(f.at("usage"));
  fields.remaining_budget = detail::budget_from_json(f.at("remaining_budget"));
  // Every trace item must be a string, or the whole record is refused.
  for (const json& item : f.array("execution_trace")) {
    if (!item.is_string()) detail::refuse(kWhat, "execution_trace must hold strings");
    fields.execution_trace.push_back(item.get<std::string>());
  }
  if (!f.at("failure").is_null()) fields.failure = detail::failure_from_json(f.at("failure"));
  // The constructor seals the id again from the parsed fields.
  return ProgramResult(std::move(fields));
}

}  // namespace vantorel::program
