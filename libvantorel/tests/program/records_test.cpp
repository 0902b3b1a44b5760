// Canonical texts of sources, bundles, versions and results: parse() gives back the value it
// was made from, and refuses any text that was changed, cut short or re-formatted.

#include <gtest/gtest.h>

#include <limits>

#include "program_fixture.hpp"
#include "vantorel/program/result.hpp"
#include "vantorel/program/version.hpp"

namespace vantorel::program {
namespace {

using testing::js;

// Compiles a program that runs a one-node llm_call graph, so the bundle carries a sealed
// definition with the "type":"llm_call" text that the forgery test edits.
ProgramBundle sample_bundle() {
  ProgramCompiler compiler(testing::test_registry(), testing::test_config());
  return compiler.compile(js(
      "const g = graph('g').node('a', 'llm_call').edge(START, 'a').edge('a', END).seal();\n"
      "program((input, run) => run.graph(g, input));\n"));
}

// The output holds the largest uint64 and the remaining max_child_depth is the largest uint32, so
// both check that big numbers survive a trip through text.
ProgramResult sample_result() {
  ProgramResultFields fields;
  fields.status = ProgramTerminalStatus::Failed;
  fields.run_id = "run-1";
  fields.program_version_id = "sha256:v";
  fields.output = json{{"answer", 42}, {"big", std::numeric_limits<std::uint64_t>::max()}};
  fields.usage.program_operations = 7;
  fields.remaining_budget.max_child_depth = 4294967295u;
  fields.execution_trace = {"op-1", "op-2"};
  fields.failure = ProgramFailure{"node_failed", "boom", "op-2", "model", 3, json{{"x", 1}}};
  return ProgramResult(std::move(fields));
}

// Every way a text from outside can be wrong.
std::vector<std::string> damaged(const std::string& text) {
  std::vector<std::string> out;
  out.push_back(text.substr(0, text.size() / 2));   // truncated
  out.push_back(text.substr(0, text.size() - 1));   // last brace missing
  out.push_back(" " + text);                        // not canonical
  out.push_back("[]");
  std::string forged = text;
  // The searched prefix is 13 characters long, so the index lands on the second character after
  // "sha256:". It is swapped between 'a' and 'b' so that it always changes.
  std::size_t digit = forged.find("\"id\":\"sha256:") + 14;
  forged[digit] = forged[digit] == 'a' ? 'b' : 'a';  // forged id
  out.push_back(forged);
  return out;
}

TEST(ProgramRecords, CanonicalTextsRoundTrip) {
  ProgramBundle bundle = sample_bundle();
  ProgramVersion version(bundle, "tenant-a", "profile", "policy");
  ProgramResult result = sample_result();

  // Sources are compared by hash, bundles by re-serialising, which must give back the same
  // canonical text byte for byte.
  EXPECT_EQ(ProgramSource::parse(bundle.source().serialize_canonical()).source_hash(),
            bundle.source_hash());
  EXPECT_EQ(ProgramBundle::parse(bundle.serialize_canonical()).serialize_canonical(),
            bundle.serialize_canonical());
  ProgramVersion parsed_version = ProgramVersion::parse(version.serialize_canonical());
  EXPECT_EQ(parsed_version.id(), version.id());
  EXPECT_EQ(parsed_version.bundle_id(), bundle.id());
  EXPECT_EQ(parsed_version.ownership_scope(), "tenant-a");
  ProgramResult parsed_result = ProgramResult::parse(result.serialize_canonical());
  EXPECT_EQ(parsed_result.id(), result.id());
  EXPECT_EQ(parsed_result.output(), result.output());
  EXPECT_EQ(parsed_result.failure()->attempts, 3u);
  EXPECT_EQ(parsed_result.remaining_budget().max_child_depth, 4294967295u);
}

TEST(ProgramRecords, ParseRefusesDamagedOrForgedText) {
  ProgramBundle bundle = sample_bundle();
  ProgramVersion version(bundle, "tenant-a", "profile", "policy");
  for (const auto& text : damaged(bundle.serialize_canonical())) {
    EXPECT_THROW(ProgramBundle::parse(text), std::invalid_argument) << text.substr(0, 80);
  }
  for (const auto& text : damaged(version.serialize_canonical())) {
    EXPECT_THROW(ProgramVersion::parse(text), std::invalid_argument);
  }
  for (const auto& text : damaged(sample_result().serialize_canonical())) {
    EXPECT_THROW(ProgramResult::parse(text), std::invalid_argument);
  }
  // Changing the program text inside a bundle, even with the bundle id recomputed, fails on
  // the source hash; changing a sealed definition fails on its definition hash.
  json record = bundle.to_record();
  // The program text and the id are both replaced, so the check cannot rely on the old id alone.
  record["source"]["document"]["text"] = "program(() => 'evil');";
  record.erase("id");
  record["id"] = "x";
  EXPECT_THROW(ProgramBundle::from_record(record), std::invalid_argument);
  std::string text = bundle.serialize_canonical();
  std::size_t at = text.find("\"type\":\"llm_call\"");
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of "type":"llm_call". The 18-character replacement keeps the text well-formed
  // but changes the sealed definition.
  text.replace(at, 17, "\"type\":\"tool_call\"");
  EXPECT_THROW(ProgramBundle::parse(text), std::invalid_argument);
  // A source whose text is not its hash's.
  std::string source = bundle.source().serialize_canonical();
  // Replaces the three characters "run" with "RUN", leaving the stored hash as it was.
  source.replace(source.find("run.graph"), 3, "RUN");
  EXPECT_THROW(ProgramSource::parse(source), std::invalid_argument);
}

// The three refusals are an empty file name, bytes that are not valid UTF-8, and a module whose
// given digest does not match its text.
TEST(ProgramRecords, SourcesRefuseBadInput) {
  EXPECT_THROW(ProgramSource::from_javascript("", "x", {}, {}, {}), std::invalid_argument);
  EXPECT_THROW(ProgramSource::from_javascript("a.js", "\xff\xfe", {}, {}, {}),
               std::invalid_argument);
  EXPECT_THROW(ProgramSource::from_javascript("a.js", "x", {}, {},
                                              {{"lib", "sha256:wrong", "export const x = 1;"}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace vantorel::program
