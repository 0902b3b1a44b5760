/*
 * Supplies what the program tests share: a manifest builder, a factory that defers to the
 * process-wide node factory, a registry snapshot of built-in executables, a compiler configuration
 * and a JavaScript source wrapper. Tests build a RegistrySnapshot with test_registry(), then
 * compile sources made by js() with a ProgramCompiler given test_config(). The snapshot holds
 * llm_call as Recorded, tool_dispatch at two versions with distinct digests, the append reducer
 * and the has_tool_calls condition. Every other manifest is Strict, and each entry takes its
 * callable from the process-wide graph registries.
 */
#pragma once
// A registry snapshot of the built-in executables plus a two-version test node, shared by the
// program tests.

#include <string>

#include "vantorel/graph/registry.hpp"
#include "vantorel/program/compiler.hpp"
#include "vantorel/program/registry_snapshot.hpp"

namespace vantorel::program::testing {

// Provenance is always "test", and the guarantee stays Strict unless a caller asks for Recorded.
inline ExecutableManifest manifest(ExecutableKind kind, std::string name, std::string version,
                                   std::string digest,
                                   ExecutionGuarantee guarantee = ExecutionGuarantee::Strict) {
  ExecutableManifest m;
  m.kind = kind;
  m.name = std::move(name);
  m.semantic_version = std::move(version);
  m.implementation_digest = std::move(digest);
  m.provenance = "test";
  m.execution_guarantee = guarantee;
  return m;
}

// The type is captured by value, and the lookup in NodeFactory happens each time the returned
// factory is called rather than when it is made.
inline graph::NodeFactory::Factory builtin_factory(std::string type) {
  return [type](const std::string& name, const json& config, const graph::NodeContext& ctx) {
    return graph::NodeFactory::instance().create(type, name, config, ctx);
  };
}

// The two tool_dispatch entries share a name but differ in version and digest, so a program can
// pin either version.
inline RegistrySnapshot test_registry() {
  RegistrySnapshotBuilder builder;
  builder.add_node(manifest(ExecutableKind::Node, "llm_call", "1.0.0", "sha256:llm",
                            ExecutionGuarantee::Recorded),
                   builtin_factory("llm_call"), json{{"type", "object"}}, json::object(), {});
  builder.add_node(manifest(ExecutableKind::Node, "tool_dispatch", "1.0.0", "sha256:tools-1"),
                   builtin_factory("tool_dispatch"), json{{"type", "object"}}, json::object(), {});
  builder.add_node(manifest(ExecutableKind::Node, "tool_dispatch", "2.0.0", "sha256:tools-2"),
                   builtin_factory("tool_dispatch"), json{{"type", "object"}}, json::object(), {});
  builder.add_reducer(manifest(ExecutableKind::Reducer, "append", "1.0.0", "sha256:append"),
                      graph::ReducerRegistry::instance().get("append"));
  builder.add_condition(
      manifest(ExecutableKind::Condition, "has_tool_calls", "1.0.0", "sha256:cond"),
      graph::ConditionRegistry::instance().get("has_tool_calls"), std::nullopt);
  return std::move(builder).build();
}

inline ProgramCompilerConfig test_config() {
  ProgramCompilerConfig config;
  config.compiler_build_id = "test";
  config.engine_digest = engine_digest();
  return config;
}

// The entry file is always named main.js, and the three trailing arguments are left empty.
inline ProgramSource js(const std::string& text) {
  return ProgramSource::from_javascript("main.js", text, {}, {}, {});
}

}  // namespace vantorel::program::testing
