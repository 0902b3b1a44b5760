// Executables named inside subgraphs, at any depth, are held to the registry as top-level ones
// are: when a graph built while a program runs is sealed, at admission, and on every run.

#include <gtest/gtest.h>

#include "../../program/canonical_record.hpp"
#include "../../program/executable_check.hpp"
#include "../../program/sealed_graph.hpp"
#include "program_fixture.hpp"
#include "vantorel/program/admission.hpp"
#include "vantorel/program/catalog.hpp"

namespace vantorel::program {
namespace {

// The process registers tool_dispatch, merge and route_channel too; this registry leaves them out.
RegistrySnapshot registry(ExecutionGuarantee llm_call = ExecutionGuarantee::Strict) {
  // Holds only subgraph, llm_call and the append reducer. The llm_call guarantee is a parameter so
  // the effect test can make it Recorded while the other tests keep it Strict.
  RegistrySnapshotBuilder builder;
  builder.add_node(testing::manifest(ExecutableKind::Node, "subgraph", "1.0.0", "sha256:sub"),
                   testing::builtin_factory("subgraph"), json{{"type", "object"}}, json::object(),
                   {});
  builder.add_node(testing::manifest(ExecutableKind::Node, "llm_call", "1.0.0", "sha256:llm",
                                     llm_call),
                   testing::builtin_factory("llm_call"), json{{"type", "object"}}, json::object(),
                   {});
  builder.add_reducer(testing::manifest(ExecutableKind::Reducer, "append", "1.0.0", "sha256:a"),
                      graph::ReducerRegistry::instance().get("append"));
  return std::move(builder).build();
}

// Runs `sub`, stored as subgraph "inner", through one node named `node` between __start__ and
// __end__. Nesting calls moves the leaf one level further down.
json through(const std::string& node, json sub) {
  return json{{"nodes", {{node, {{"type", "subgraph"}, {"config", {{"graph", "inner"}}}}}}},
              {"edges", json::array({{{"from", "__start__"}, {"to", node}},
                                     {{"from", node}, {"to", "__end__"}}})},
              {"subgraphs", {{"inner", std::move(sub)}}}};
}

// A one-node graph whose node "x" has the given type, wired straight from start to end.
json leaf(const std::string& type) {
  return json{{"nodes", {{"x", {{"type", type}}}}},
              {"edges", json::array({{{"from", "__start__"}, {"to", "x"}},
                                     {{"from", "x"}, {"to", "__end__"}}})}};
}

// One way of hiding an executable the registry lacks. `name` is what a refusal is expected to
// quote.
struct Hidden {
  const char* what;
  const char* name;
  json inner;  // the subgraph the top-level "door" node runs
};

// Four cases hide tool_dispatch one and two subgraphs down, a merge reducer and a route_channel
// condition. None of these is in `registry()`. The reducer and condition cases keep llm_call as
// their node, so only the reducer or the condition is missing.
std::vector<Hidden> hidden() {
  json reducer = leaf("llm_call");
  reducer["channels"] = {{"log", {{"reducer", "merge"}}}};
  json condition = leaf("llm_call");
  condition["conditional_edges"] =
      json::array({{{"from", "x"}, {"condition", "route_channel"}, {"routes", {{"a", "x"}}}}});
  return {{"node type in a subgraph", "tool_dispatch", leaf("tool_dispatch")},
          {"node type two subgraphs down", "tool_dispatch",
           through("deeper", leaf("tool_dispatch"))},
          {"reducer in a subgraph", "merge", reducer},
          {"condition in a subgraph", "route_channel", condition}};
}

// Puts `inner` under a top-level node named "door" and adds the schema_version and name fields.
json definition_with(json inner) {
  json definition = through("door", std::move(inner));
  definition["schema_version"] = 1;
  definition["name"] = "g";
  return definition;
}

// What the registry holds of what the definitions name.
std::vector<ExecutableIdentity> allowed() {
  // Matches the subgraph and llm_call manifests of `registry()` in name, version and digest.
  return {{ExecutableKind::Node, "subgraph", "1.0.0", "sha256:sub"},
          {ExecutableKind::Node, "llm_call", "1.0.0", "sha256:llm"}};
}

// Serialises the allowed identities as the array stored under "x-executables".
json pins() {
  json out = json::array();
  for (const auto& identity : allowed()) out.push_back(detail::to_json(identity));
  return out;
}

// The record's refs list only the top-level subgraph node, so the hidden executable is found only
// if sealing walks into the nested definitions. Each refusal must carry code P3 and quote the
// missing name.
TEST(NestedExecutables, SealingWhileRunningRefusesWhatTheRegistryDoesNotHold) {
  for (const auto& h : hidden()) {
    json record{{"name", "g"},
                {"definition", definition_with(h.inner)},
                {"refs", json::array({{{"kind", "node"},
                                       {"ref", {{"name", "subgraph"}}},
                                       {"path", "$.nodes.door.type"}}})},
                {"sites", json::object()}};
    try {
      detail::seal_dynamic_graph(registry(), "main.js", record);
      ADD_FAILURE() << h.what << ": sealed";
    } catch (const ProgramCompileError& error) {
      ASSERT_FALSE(error.diagnostics().empty()) << h.what;
      EXPECT_EQ(error.diagnostics()[0].code, "P3") << h.what;
      EXPECT_NE(error.diagnostics()[0].message.find(std::string("'") + h.name + "'"),
                std::string::npos)
          << h.what << ": " << error.diagnostics()[0].message;
    }
  }
}

// The profile allows every identity in the registry and the forged bundle carries correct hashes,
// so nothing but the hidden executable is left to refuse.
TEST(NestedExecutables, AdmissionAndRunsRefuseWhatNoPinnedIdentityNames) {
  RegistrySnapshot reg = registry();
  AdmissionProfileBuilder profile_builder;
  profile_builder.id("p").semantic_version("1").registry(reg).allow_source_kind(
      SourceKind::JavaScript);
  for (const auto& identity : reg.identities()) profile_builder.allow_executable(identity);
  AdmissionProfile profile = std::move(profile_builder).build();
  PolicySnapshotBuilder policy_builder;
  policy_builder.id("policy").semantic_version("1").owner_scope("owner").admission_profile(profile);
  PolicySnapshot policy = std::move(policy_builder).build();
  ProgramCatalog catalog(CatalogConfig{std::make_shared<InMemoryProgramStore>(), reg,
                                       std::make_shared<EngineGenerationCache>(), "test", {}, 1,
                                       {}, ""});
  ProgramBundle compiled = ProgramCompiler(reg, testing::test_config())
                               .compile(testing::js("program(() => 1);"));

  for (const auto& h : hidden()) {
    json definition = definition_with(h.inner);
    // The pins name only subgraph and llm_call, so no pin covers the hidden executable.
    definition["x-executables"] = pins();
    // What every run checks before it builds an engine for a sealed graph.
    EXPECT_THROW(detail::pinned_executables(definition), std::invalid_argument) << h.what;

    SealedCoreDefinition sealed{"g", "", definition};
    // The hash is recomputed over the canonical JSON so the definition passes its hash check and
    // admission has to look inside the subgraphs.
    sealed.definition_hash = detail::sha256_tag(canonical_json(sealed.definition));
    // Keeps the compiled program's source, fingerprint and compiler but swaps in the forged sealed
    // graph, declaring only the allowed identities.
    ProgramBundle forged(compiled.source(), compiled.registry_fingerprint(), compiled.compiler(),
                         ExecutionGuarantee::Strict, allowed(), {sealed}, {});
    try {
      catalog.admit(forged, ProgramAdmission{"owner", profile, policy, {}});
      ADD_FAILURE() << h.what << ": admitted";
    } catch (const ProgramAdmissionError& error) {
      EXPECT_NE(std::string(error.what()).find(std::string("'") + h.name + "'"), std::string::npos)
          << h.what << ": " << error.what();
    }
  }
}

// A run watches the nodes it cannot take back, so that stopping it mid-node says so.
TEST(NestedExecutables, NodesWithEffectsInsideSubgraphsAreWatched) {
  // The llm_call node "x" sits two levels down, under door and then deeper. With a Recorded
  // llm_call it is the one node reported, and with a Strict one none are.
  json definition = definition_with(through("deeper", leaf("llm_call")));
  definition["x-executables"] = pins();
  EXPECT_EQ(detail::effectful_nodes(registry(ExecutionGuarantee::Recorded), definition),
            std::vector<std::string>{"x"});
  EXPECT_TRUE(detail::effectful_nodes(registry(), definition).empty());
}

}  // namespace
}  // namespace vantorel::program
