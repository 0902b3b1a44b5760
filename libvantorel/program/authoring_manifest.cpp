/*
 * Describes the JavaScript authoring vocabulary as one JSON manifest: the globals a program may
 * use, the graph builder's methods, the entry point, the run commands, the forms of executable
 * reference, the sandbox rules and the diagnostic codes. Each vocabulary entry is a {name,
 * signature, description} object made by item(), and these entries are grouped into arrays that
 * the final object places under fixed keys. The result also carries the runtime configuration
 * constant and the engine digest, so a consumer can match the manifest to the engine that compiles
 * programs.
 */
#include "vantorel/program/compiler.hpp"

namespace vantorel::program {

namespace {

// One vocabulary entry with the fixed keys name, signature and description, the shape every list
// below shares.
json item(const char* name, const char* signature, const char* description) {
  return json{{"name", name}, {"signature", signature}, {"description", description}};
}

}  // namespace

// Builds a fresh manifest on each call; apart from the engine_digest() call, everything in it is
// literal text.
json javascript_authoring_capability_manifest() {
  // Entries for graph() and the builder's methods; the description of seal() separates top-level
  // sealing, which is compiled with the program, from sealing while a run is going on.
  json builder = json::array({
      item("graph", "graph(name) -> GraphBuilder",
           "Starts a graph definition named `name` (unique within the program)."),
      item("GraphBuilder.channel", "channel(name, {reducer?, default?}) -> GraphBuilder",
           "Declares a state channel; `reducer` names a registry reducer (\"overwrite\" when "
           "absent), `default` is its JSON value before the first write."),
      item("GraphBuilder.node", "node(name, type, config?) -> GraphBuilder",
           "Adds a node of a registry node type with its JSON config."),
      item("GraphBuilder.edge", "edge(from, to) -> GraphBuilder",
           "Runs `to` after `from`; START and END are the graph's entry and exit."),
      item("GraphBuilder.conditionalEdge",
           "conditionalEdge(from, condition, routes?, options?) -> GraphBuilder",
           "Routes from `from` by a registry condition; `routes` maps route keys to nodes, "
           "`options` is handed to the condition."),
      item("GraphBuilder.seal", "seal() -> SealedGraph",
           "Ends the definition. Sealed at the top level, the graph is compiled with the "
           "program; sealed while running, it is a dynamic compile."),
  });
  // Entries for program() and the START and END names; their descriptions give "__start__" and
  // "__end__", the same values the prelude installs.
  json entry = json::array({
      item("program", "program(main)",
           "Declares the entry point main(input, run) -> output; called once at top level. "
           "`input` is the run's JSON input, the returned JSON value is its output. main may be "
           "async or return a promise: the run goes on until it settles, and fails if nothing "
           "can settle it."),
      item("START", "START", "The entry of every graph (\"__start__\")."),
      item("END", "END", "The exit of every graph (\"__end__\")."),
  });
  // Entries for the run object handed to main, each with the budget limits it counts against.
  json commands = json::array({
      item("run.graph", "run.graph(sealed, channels?, options?) -> state",
           "Runs a sealed graph with the given channel values and returns its final state: "
           "an object of channel values."),
      item("run.parallel", "run.parallel([[sealed, channels?], ...]) -> [state, ...]",
           "Runs several sealed graphs at once, within the budget's max_concurrency, and "
           "returns their final states in the given order."),
      item("run.interrupt", "run.interrupt(payload, {id}) -> value",
           "Suspends the run with `payload` for the caller under the pending id `id`; resuming "
           "with that id returns the value given to resume."),
      item("run.child", "run.child(program_version_id, input, {budget?}) -> output",
           "Starts a child program of the same owner scope and returns its output; counted "
           "against max_child_depth and max_total_children."),
  });
  // The three ways a node type, condition or reducer can be named, from loosest to strictest.
  json references = json::array({
      item("name", "\"name\"", "The registry's only version of the executable `name`."),
      item("name@version", "\"name@1.2.0\"", "That semantic version of `name`."),
      item("pinned", "{name, version?, digest?}",
           "Also requires the registry's implementation digest to be `digest`."),
  });
  // The "format" value versions this document; "globals" lists the same four names the prelude
  // defines on globalThis, and the sandbox "limits" names only which limits exist, not their
  // values.
  return json{
      {"format", "vantorel.program.authoring/1"},
      {"language", "javascript"},
      {"runtime", "quickjs-ng"},
      {"runtime_configuration", kRuntimeConfiguration},
      {"engine_digest", engine_digest()},
      {"globals", json::array({"graph", "program", "START", "END"})},
      {"graph_builder", std::move(builder)},
      {"entry_point", std::move(entry)},
      {"executable_references", std::move(references)},
      {"run_commands", std::move(commands)},
      {"topology", json{{"schema_version", 1},
                        {"annotation", "x-executables lists the pinned identities a sealed graph "
                                       "names"}}},
      {"sandbox",
       json{{"module_loader", false},
            {"host_objects", json::array()},
            {"absent_globals",
             json::array({"std", "os", "require", "process", "fetch", "Date", "setTimeout"})},
            {"deterministic", "Math.random throws; runs replay from their journal"},
            {"limits", json::array({"heap_bytes", "stack_bytes", "operations", "wall_time_ms"})}}},
      {"diagnostic_codes",
       json{{"P1", "the program's top level threw"},
            {"P2", "a sandbox limit was hit"},
            {"P3", "an executable the registry does not hold"},
            {"P4", "an executable version the registry does not hold, or an ambiguous one"},
            {"P5", "an implementation digest that differs from the registry's"},
            {"P6", "a sealed graph breaks the topology format"},
            {"P7", "no entry point, or more than one"},
            {"P8", "two graphs of one name"},
            {"P9", "a program text too large, or one that imports modules"}}},
  };
}

}  // namespace vantorel::program
