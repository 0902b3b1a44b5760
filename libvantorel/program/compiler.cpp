/*
 * Compiles a program's text into a ProgramBundle. compile runs the text's top level in a JS
 * sandbox under heap, stack, operation and time limits, then reads back the JSON the authoring
 * vocabulary collected: graph records and the sites where program(main) was called. It then seals
 * each graph by resolving every executable its definition names against the registry snapshot to a
 * pinned identity, and checks its topology. Diagnostics gather in a Findings collector, and each
 * stage that can fail throws a ProgramCompileError with the errors. Otherwise the bundle carries
 * the sorted, deduplicated identities, the sealed graphs, the weakest guarantee any resolved
 * executable gave, and every diagnostic, warnings included. seal_dynamic_graph seals a single
 * graph record the same way.
 */
#include "vantorel/program/compiler.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "canonical_record.hpp"
#include "executable_check.hpp"
#include "js_sandbox.hpp"
#include "sealed_graph.hpp"
#include "static_import.hpp"
#include "vantorel/graph/compiler.hpp"

namespace vantorel::program {

namespace {

constexpr const char* kNoModuleLoader =
    "programs cannot import modules: the sandbox has no module loader; put everything the program needs in "
    "its one text";

// Zero means "no limit", so the result is the smaller nonzero value. For example, (1000, 0) gives
// 1000, (0, 500) gives 500, and (1000, 500) gives 500.
std::uint64_t tighter(std::uint64_t ceiling, std::uint64_t requested) {
  if (requested == 0) return ceiling;
  if (ceiling == 0) return requested;
  return std::min(ceiling, requested);
}

// Collects diagnostics; positions are "line:column" in the program text.
class Findings {
 public:
  explicit Findings(std::string source_id) : source_id_(std::move(source_id)) {}

  // Returns a reference to the stored diagnostic so the caller can attach notes. The reference
  // stays valid only until the next add, which may reallocate list_.
  ProgramDiagnostic& add(std::string code, std::string severity, const std::string& position,
                         std::string message, json witness) {
    ProgramDiagnostic d;
    d.code = std::move(code);
    d.severity = std::move(severity);
    d.path = where(position, d.line, d.column);
    d.message = std::move(message);
    d.witness = std::move(witness);
    list_.push_back(std::move(d));
    return list_.back();
  }
  ProgramDiagnostic& error(std::string code, const std::string& position, std::string message,
                           json witness = json()) {
    return add(std::move(code), "error", position, std::move(message), std::move(witness));
  }
  void note(ProgramDiagnostic& d, const std::string& position, std::string message) {
    DiagnosticNote n;
    n.path = where(position, n.line, n.column);
    n.message = std::move(message);
    d.notes.push_back(std::move(n));
  }

  bool has_errors() const {
    return std::any_of(list_.begin(), list_.end(),
                       [](const auto& d) { return d.severity == "error"; });
  }
  std::vector<ProgramDiagnostic> take() { return std::move(list_); }
  // The errors alone, for the compile error; warnings only matter in a bundle.
  ProgramCompileError failure() {
    std::vector<ProgramDiagnostic> errors;
    for (auto& d : list_) {
      if (d.severity == "error") errors.push_back(std::move(d));
    }
    return ProgramCompileError(std::move(errors));
  }

 private:
  // "main.js:12:5" from "12:5"; the bare source id when the position is unknown.
  std::string where(const std::string& position, std::uint32_t& line, std::uint32_t& column) {
    line = column = 0;
    std::size_t colon = position.find(':');
    if (colon != std::string::npos) {
      try {
        line = static_cast<std::uint32_t>(std::stoul(position.substr(0, colon)));
        column = static_cast<std::uint32_t>(std::stoul(position.substr(colon + 1)));
      } catch (const std::exception&) {
        line = column = 0;
      }
    }
    return line != 0 ? source_id_ + ":" + std::to_string(line) + ":" + std::to_string(column)
                     : source_id_;
  }

  std::string source_id_;
  std::vector<ProgramDiagnostic> list_;
};

std::string quoted(const std::vector<std::string>& names) {
  // For example, {"a","b"} gives "'a', 'b'".
  if (names.empty()) return "none";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

std::string text_or_empty(const json& object, const char* key) {
  auto it = object.find(key);
  // A missing or non-string member gives "", which callers treat as "not given".
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The site recorded for `path` or the nearest enclosing part ("$.edges[0].to" -> "$.edges[0]").
std::string site_of(const json& sites, std::string path) {
  // For example, "$.edges[0].to" is tried, then "$.edges[0]", "$.edges" and "$". A path with no
  // '.' or '[' after its first character is the last one tried, and no match at all gives "".
  while (!path.empty()) {
    if (auto it = sites.find(path); it != sites.end() && it->is_string()) return it->get<std::string>();
    std::size_t cut = path.find_last_of(".[");
    if (cut == std::string::npos || cut == 0) break;
    path.resize(cut);
  }
  return {};
}

// Resolves the executable references of one sealed graph against the snapshot.
class Resolver {
 public:
  // One Resolver is shared by every graph of a compile, so guarantee_ ends as the weakest
  // guarantee across the whole program.
  Resolver(const RegistrySnapshot& registry, Findings& findings)
      : registry_(registry), findings_(findings) {}

  // The identity `ref` names, or nothing after reporting why not.
  std::optional<ExecutableIdentity> resolve(ExecutableKind kind, const json& ref,
                                            const std::string& graph,
                                            const std::string& definition_path,
                                            const std::string& site) {
    std::string name = text_or_empty(ref, "name");
    std::string version = text_or_empty(ref, "version");
    std::string digest = text_or_empty(ref, "digest");
    std::string what = std::string(to_string(kind)) + " '" + name + "'";
    json witness{{"kind", to_string(kind)}, {"name", name}, {"graph", graph},
                 {"definition_path", definition_path}};
    auto versions = registry_.versions(kind, name);
    // P3: the registry has no executable of this kind and name.
    if (versions.empty()) {
      findings_.error("P3", site,
                      "graph '" + graph + "' names " + what +
                          ", which the program registry does not hold; registered " +
                          std::string(to_string(kind)) + "s: " + quoted(registry_.names(kind)),
                      witness);
      return std::nullopt;
    }
    const RegistrySnapshot::Entry* chosen = nullptr;
    // With a version, the entry with that semantic version is chosen. Without one, a name is
    // resolved only when it has exactly one version, so two registered versions and no pin give
    // P4.
    if (!version.empty()) {
      for (const auto* e : versions) {
        if (e->manifest.semantic_version == version) chosen = e;
      }
    } else if (versions.size() == 1) {
      chosen = versions.front();
    }
    if (!chosen) {
      std::vector<std::string> held;
      for (const auto* e : versions) held.push_back(e->manifest.semantic_version);
      witness["version"] = version;
      findings_.error("P4", site,
                      version.empty()
                          ? "graph '" + graph + "' names " + what +
                                " without a version, but the registry holds versions " +
                                quoted(held) + "; pin one as '" + name + "@<version>'"
                          : "graph '" + graph + "' names " + what + " version " + version +
                                ", which the registry does not hold; it holds versions " +
                                quoted(held),
                      witness);
      return std::nullopt;
    }
    // The digest is compared only when the reference gives one; an unpinned digest accepts
    // whatever the registry holds.
    if (!digest.empty() && digest != chosen->manifest.implementation_digest) {
      witness["digest"] = digest;
      witness["registered_digest"] = chosen->manifest.implementation_digest;
      findings_.error("P5", site,
                      "graph '" + graph + "' pins " + what + " to implementation digest " +
                          digest + ", but the registry's " + what + " version " +
                          chosen->manifest.semantic_version + " has digest " +
                          chosen->manifest.implementation_digest,
                      witness);
      return std::nullopt;
    }
    // max keeps the weaker guarantee, the same order admission uses.
    guarantee_ = std::max(guarantee_, chosen->manifest.execution_guarantee);
    return chosen->manifest.identity();
  }

  ExecutionGuarantee guarantee() const { return guarantee_; }

 private:
  const RegistrySnapshot& registry_;
  Findings& findings_;
  ExecutionGuarantee guarantee_ = ExecutionGuarantee::Strict;
};

// Checks one sealed graph as the topology format and records its diagnostics at the program
// sites that built the offending parts.
void check_topology(const json& definition, const json& sites, const std::string& graph,
                    Findings& findings) {
  graph::ValidationReport report;
  try {
    // Nodes are built with a default NodeContext, and any exception while building becomes one P6
    // error at the graph's "$" site.
    graph::CompiledGraph compiled = graph::GraphCompiler::compile(definition, graph::NodeContext{});
    report = graph::GraphValidator::validate(compiled);
  } catch (const std::exception& error) {
    findings.error("P6", text_or_empty(sites, "$"),
                   "graph '" + graph + "': building its nodes failed: " + error.what(),
                   json{{"graph", graph}});
    return;
  }
  for (const auto& d : report.diagnostics) {
    // Which executables exist is the snapshot's word, checked before; the process-wide
    // registries the topology check consults need not hold a snapshot's own factories.
    if (d.code == "E4" || d.code == "E6" || d.code == "E7") continue;
    // The topology severity is passed through, so a topology warning stays a warning and does not
    // fail the compile.
    findings.add("P6", d.severity, site_of(sites, d.path),
                 "graph '" + graph + "' (" + d.code + " at " + d.path + "): " + d.message,
                 json{{"graph", graph},
                      {"topology_code", d.code},
                      {"definition_path", d.path},
                      {"witness", d.witness}});
  }
}

std::string limit_message(detail::SandboxLimit limit, const detail::SandboxLimits& limits) {
  switch (limit) {
    case detail::SandboxLimit::Heap:
      return "the program exceeded its heap limit of " + std::to_string(limits.heap_bytes) +
             " bytes";
    case detail::SandboxLimit::Stack:
      return "the program exceeded its stack limit of " + std::to_string(limits.stack_bytes) +
             " bytes (unbounded recursion?)";
    case detail::SandboxLimit::Operations:
      return "the program exceeded its operation limit of " +
             std::to_string(limits.operations) + " operations (an endless loop?)";
    case detail::SandboxLimit::WallTime:
      return "the program exceeded its time limit of " + std::to_string(limits.wall_time_ms) +
             " ms";
    case detail::SandboxLimit::Cancelled:
      return "the compile was cancelled while the program's top level ran";
    case detail::SandboxLimit::None: break;
  }
  // Reached only for SandboxLimit::None, which the caller does not pass here.
  return "the program stopped";
}

// Resolves the executables one collected graph record names, checks its topology, and returns
// the definition with its pinned identities ("x-executables"); `identities` receives them too.
// What is resolved is what the definition names, at every depth of its subgraphs: a record's
// "refs" only add the version and digest the program pinned for the member at their path, and
// the program site, and set the order of the diagnostics.
json seal_graph(const json& graph_record, Resolver& resolver, Findings& findings,
                std::vector<ExecutableIdentity>& identities) {
  // The "refs" loop runs first and each member is resolved at most once. A ref counts only if its
  // (kind, path) is a named member not yet done and its name matches that member; otherwise it is
  // dropped without a diagnostic. Members left over are resolved by name alone, with no version or
  // digest, at the site recorded for their path, falling back to the graph's site.
  const std::string name = text_or_empty(graph_record, "name");
  const std::string site = text_or_empty(graph_record, "site");
  json definition = graph_record.value("definition", json::object());
  const json sites = graph_record.value("sites", json::object());
  std::vector<detail::ExecutableReference> named = detail::executable_references(definition);
  std::vector<bool> done(named.size(), false);
  std::map<std::pair<ExecutableKind, std::string>, std::size_t> at_path;  // one member each
  for (std::size_t i = 0; i < named.size(); ++i) {
    // emplace keeps the first index when two members share a kind and path.
    at_path.emplace(std::make_pair(named[i].kind, named[i].path), i);
  }
  json pinned = json::array();
  std::set<std::string> seen;
  bool resolved = true;
  auto resolve = [&](std::size_t i, const json& ref, const std::string& at) {
    done[i] = true;
    auto identity = resolver.resolve(named[i].kind, ref, name, named[i].path, at);
    if (!identity) {
      resolved = false;
      return;
    }
    json id_json = detail::to_json(*identity);
    // Identities are deduplicated by canonical text, so each appears once per graph, in the order
    // it was first resolved.
    if (seen.insert(canonical_json(id_json)).second) {
      pinned.push_back(std::move(id_json));
      identities.push_back(*identity);
    }
  };
  const json refs = graph_record.value("refs", json::array());
  for (const json& r : refs.is_array() ? refs : json::array()) {
    ExecutableKind kind;
    try {
      // A ref that is not an object, or whose kind does not parse, is P1 and is skipped.
      if (!r.is_object()) throw std::invalid_argument("not a reference");
      kind = executable_kind_from_string(text_or_empty(r, "kind"));
    } catch (const std::invalid_argument&) {
      findings.error("P1", site, "the program tampered with the authoring vocabulary's internals");
      continue;
    }
    const json ref = r.value("ref", json::object());
    auto found = at_path.find({kind, text_or_empty(r, "path")});
    if (found == at_path.end() || done[found->second] || !ref.is_object() ||
        text_or_empty(ref, "name") != named[found->second].name) {
      continue;
    }
    resolve(found->second, ref, text_or_empty(r, "site"));
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (done[i]) continue;
    std::string at = site_of(sites, named[i].path);
    resolve(i, json{{"name", named[i].name}}, at.empty() ? site : at);
  }
  // Building the nodes calls their factories: none of a type the registry does not hold.
  if (resolved) check_topology(definition, sites, name, findings);
  // "x-executables" is set even when errors were found; callers throw before a definition with
  // errors is used.
  definition["x-executables"] = std::move(pinned);
  return definition;
}

struct Collected {
  std::vector<SealedCoreDefinition> sealed;
  std::set<std::string> executables;  // canonical texts of the identities already listed
  std::vector<ExecutableIdentity> identities;
};

}  // namespace

namespace detail {

SealedCoreDefinition seal_dynamic_graph(const RegistrySnapshot& registry,
                                        const std::string& source_id, const json& graph_record) {
  // This Findings and Resolver are its own, so the guarantee it resolves is not reported back to
  // the caller.
  Findings findings(source_id);
  Resolver resolver(registry, findings);
  std::string name = text_or_empty(graph_record, "name");
  if (name.empty() || !graph_record.value("definition", json()).is_object()) {
    findings.error("P1", "", "the program tampered with the authoring vocabulary's internals");
    throw findings.failure();
  }
  std::vector<ExecutableIdentity> identities;
  json definition = seal_graph(graph_record, resolver, findings, identities);
  if (findings.has_errors()) throw findings.failure();
  SealedCoreDefinition sealed{name, "", std::move(definition)};
  // The hash covers the definition after "x-executables" is added, so the pinned identities are
  // part of it.
  sealed.definition_hash = sha256_tag(canonical_json(sealed.definition));
  return sealed;
}

}  // namespace detail

const std::string& engine_digest() {
  // Set once from the build-time macro. ProgramCatalog::admit refuses bundles whose compiler
  // identity names any other digest.
  static const std::string digest = VANTOREL_ENGINE_DIGEST;
  return digest;
}

ProgramCompiler::ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source) const {
  return compile(source, RunBudget{});
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget) const {
  // Every overload ends at the cancellable one; nullptr means the sandbox has no cancel flag to
  // watch.
  return compile(source, budget, nullptr);
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget,
                                       const std::atomic<bool>* cancelled) const {
  const std::string& source_id = source.source_id();
  Findings findings(source_id);
  const std::string& text = source.text();

  // A configured 0 means the default of 16777216 bytes (16 MiB).
  std::uint64_t max_source = config_.max_source_bytes != 0 ? config_.max_source_bytes : 16777216;
  if (text.size() > max_source) {
    findings.error("P9", "", "the program text has " + std::to_string(text.size()) +
                                 " bytes; programs are limited to " + std::to_string(max_source));
    throw findings.failure();
  }
  // Imports are refused before anything runs, since the sandbox could not load them.
  if (!source.document().at("imports").empty() || !source.document().at("sealed_modules").empty()) {
    findings.error("P9", "", kNoModuleLoader);
    throw findings.failure();
  }

  detail::SandboxLimits limits;
  // Heap and stack come from the config alone; operations and wall time take the tighter of the
  // config and the run budget.
  limits.heap_bytes = config_.max_heap_bytes;
  limits.stack_bytes = config_.max_stack_bytes;
  limits.operations = tighter(config_.max_operations, budget.max_program_operations);
  limits.wall_time_ms = tighter(config_.max_wall_time_ms, budget.wall_time_ms);
  limits.cancelled = cancelled;
  detail::JsSandbox sandbox(limits);
  auto outcome = sandbox.evaluate_authoring(source_id, text);
  if (!outcome.ok) {
    const auto& failure = outcome.failure;
    if (failure.limit != detail::SandboxLimit::None) {
      findings.error("P2", failure.position, limit_message(failure.limit, limits),
                     json{{"limit", detail::limit_name(failure.limit)}});
    } else if (failure.message.rfind("SyntaxError", 0) == 0 &&
               detail::is_static_import_error(text, failure.position)) {
      findings.error("P1", failure.position, kNoModuleLoader,
                     json{{"error", failure.message}});
    } else {
      findings.error("P1", failure.position,
                     "the program's top level failed: " + failure.message,
                     json{{"error", failure.message}});
    }
    throw findings.failure();
  }

  json collected;
  try {
    collected = parse_json(outcome.collected);
  } catch (const json::exception&) {
    // Unparsable collected text becomes null, which the shape check below reports as P1.
    collected = json();
  }
  if (!collected.is_object() || !collected.value("graphs", json()).is_array() ||
      !collected.value("entries", json()).is_array()) {
    findings.error("P1", "", "the program tampered with the authoring vocabulary's internals");
    throw findings.failure();
  }

  const json& entries = collected["entries"];
  // Entry-point problems do not throw at once, so graph diagnostics are still gathered and
  // reported together with them.
  if (entries.empty()) {
    findings.error("P7", "", "the program has no entry point; call program(function main(input, "
                             "run) { ... }) once at its top level");
  } else if (entries.size() > 1) {
    // With several calls, the error sits at the second call site, and each call gets a note.
    auto& d = findings.error("P7", entries[1].is_string() ? entries[1].get<std::string>() : "",
                             "program(main) is called " + std::to_string(entries.size()) +
                                 " times; a program has exactly one entry point");
    for (const auto& at : entries) {
      if (at.is_string()) findings.note(d, at.get<std::string>(), "program(main) called here");
    }
  }

  Resolver resolver(registry_, findings);
  Collected out;
  std::map<std::string, std::string> graph_sites;
  for (const json& graph_record : collected["graphs"]) {
    const std::string name = text_or_empty(graph_record, "name");
    const std::string site = text_or_empty(graph_record, "site");
    json definition = graph_record.value("definition", json());
    const json sites = graph_record.value("sites", json::object());
    if (!definition.is_object() || name.empty()) {
      findings.error("P1", site, "the program tampered with the authoring vocabulary's internals");
      continue;
    }
    // The first graph with a name is kept. Each later one gets P8 with a note pointing at the
    // first, and is not sealed.
    if (auto [it, fresh] = graph_sites.emplace(name, site); !fresh) {
      auto& d = findings.error("P8", site,
                               "two graphs are named '" + name + "'; give each graph of a "
                               "program its own name",
                               json{{"graph", name}});
      findings.note(d, it->second, "the first graph named '" + name + "' is sealed here");
      continue;
    }
    std::vector<ExecutableIdentity> identities;
    definition = seal_graph(graph_record, resolver, findings, identities);
    for (const auto& identity : identities) {
      // This set deduplicates across graphs; seal_graph has only deduplicated within one graph.
      if (out.executables.insert(canonical_json(detail::to_json(identity))).second) {
        out.identities.push_back(identity);
      }
    }
    out.sealed.push_back({name, "", std::move(definition)});
  }
  if (findings.has_errors()) throw findings.failure();

  // Sorting by kind, name, version and digest makes the bundle's list independent of the order the
  // graphs were declared in.
  std::sort(out.identities.begin(), out.identities.end(), [](const auto& a, const auto& b) {
    return std::tie(a.kind, a.name, a.semantic_version, a.implementation_digest) <
           std::tie(b.kind, b.name, b.semantic_version, b.implementation_digest);
  });
  // engine_digest comes from the config here, so it must equal engine_digest() for
  // ProgramCatalog::admit to accept the bundle.
  CompilerIdentity identity{config_.compiler_build_id, config_.engine_digest,
                            config_.runtime_configuration, config_.sealing_scheme,
                            config_.config_version};
  return ProgramBundle(source, registry_.fingerprint(), std::move(identity),
                       resolver.guarantee(), std::move(out.identities), std::move(out.sealed),
                       findings.take());
}

}  // namespace vantorel::program
