/*
 * Turns a JSON graph definition into a CompiledGraph, collecting problems as diagnostics instead
 * of stopping at the first. Compilation::run checks the top level's shape, fields and version. It
 * then reads channels, subgraphs, nodes, edges, conditional edges and barriers in that order, each
 * adding its parts and errors to the shared output. Subgraphs come before nodes so that a subgraph
 * node can be checked against the declared names, and each subgraph is compiled recursively into
 * its own CompiledGraph, whose diagnostics stay with it. compile returns the result whatever its
 * diagnostics say, while compile_checked also runs GraphValidator and throws when that report has
 * errors.
 */
#include "vantorel/graph/compiler.hpp"

#include <algorithm>
#include <set>

#include "compile_support.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/graph/state.hpp"

namespace vantorel::graph {

using detail::Code;
using detail::index_path;
using detail::kind_of;
using detail::make_diagnostic;
using detail::member_path;
using detail::quoted_list;

namespace {

// The accepted top-level members. They are also listed back to the user when an unknown one is
// reported.
const std::vector<std::string> kGraphFields = {
    "schema_version", "name", "channels", "nodes", "edges", "conditional_edges",
    "barriers", "retry_policy", "subgraphs"};

// True only for names that start with "x-", such as "x-owner". rfind from position 0 tests just
// the prefix.
bool is_annotation(const std::string& name) { return name.rfind("x-", 0) == 0; }

// Compiles one definition (the top level or a subgraph); paths are absolute.
class Compilation {
 public:
  // Keeps references only, so the context and the output must outlive the Compilation. out_.path
  // must be set before run, since every reported path starts from it.
  Compilation(const NodeContext& context, CompiledGraph& out) : context_(context), out_(out) {}

  void run(const json& def) {
    const std::string& at = out_.path;
    // A non-object definition gets one error, and nothing else in it is read.
    if (!def.is_object()) {
      error(Code::kBadShape, at,
            "a graph definition must be a JSON object with \"nodes\" and \"edges\", not " +
                kind_of(def),
            def);
      return;
    }
    check_fields(def, at, kGraphFields, "a graph definition");
    check_version(def);
    if (auto it = def.find("name"); it != def.end()) {
      if (it->is_string()) {
        out_.name = it->get<std::string>();
      } else {
        error(Code::kBadShape, member_path(at, "name"),
              "\"name\" must be a string, not " + kind_of(*it), *it);
      }
    }
    // A malformed policy is stored as empty, so nodes fall back to the default RetryPolicy.
    if (auto it = def.find("retry_policy"); it != def.end()) {
      out_.retry_policy = retry_policy(*it, member_path(at, "retry_policy"));
    }
    channels(def);
    subgraphs(def);
    nodes(def);
    edges(def);
    conditional_edges(def);
    barriers(def);

    // The entry is set only when exactly one edge leaves START_NODE. With none or several it keeps
    // its default value. Edges dropped for a bad "from" or "to" do not count.
    std::vector<std::string> entries;
    for (const Edge& edge : out_.edges) {
      if (edge.source == START_NODE) entries.push_back(edge.target);
    }
    if (entries.size() == 1) out_.entry = entries.front();
  }

 private:
  // Always reported as an error. make_diagnostic's warning flag is left at false.
  void error(Code code, std::string path, std::string message, json witness) {
    out_.diagnostics.push_back(
        make_diagnostic(code, std::move(path), std::move(message), std::move(witness)));
  }

  // Reports members of `object` that are neither in `known` nor annotations.
  void check_fields(const json& object, const std::string& at,
                    const std::vector<std::string>& known, const std::string& what) {
    // Each unknown member is reported on its own, at its own path, with its value as witness.
    for (const auto& [name, value] : object.items()) {
      if (is_annotation(name)) continue;
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      error(Code::kUnknownField, member_path(at, name),
            "\"" + name + "\" is not a field of " + what + "; allowed: " + quoted_list(known) +
                ". Rename it with an \"x-\" prefix to keep it as an annotation, or run "
                "upgrade_topology() on a definition written for an older version",
            value);
    }
  }

  // Reads a required or optional string member; reports and returns false when it is malformed.
  bool string_member(const json& object, const std::string& at, const std::string& name,
                     bool required, const std::string& what, std::string& value) {
    // Returns true with `value` untouched when an optional member is absent. A caller can
    // therefore tell absence from presence by the value it passed in staying empty, which
    // channels() relies on.
    auto it = object.find(name);
    if (it == object.end()) {
      if (required) {
        error(Code::kBadShape, at, what + " needs a \"" + name + "\" string", object);
      }
      return !required;
    }
    // A present but non-string or empty member fails even when it is optional.
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      error(Code::kBadShape, member_path(at, name),
            "\"" + name + "\" of " + what + " must be a non-empty string, not " +
                (it->is_string() ? std::string("an empty one") : kind_of(*it)),
            *it);
      return false;
    }
    value = it->get<std::string>();
    return true;
  }

  // An absent version is taken as the current one. A non-integer, including 1.0, is a shape error
  // and is not recorded.
  void check_version(const json& def) {
    auto it = def.find("schema_version");
    if (it == def.end()) return;
    const std::string at = member_path(out_.path, "schema_version");
    if (!it->is_number_integer()) {
      error(Code::kBadShape, at,
            "\"schema_version\" must be the integer " + std::to_string(kTopologySchemaVersion) +
                ", not " + kind_of(*it),
            *it);
      return;
    }
    const auto version = it->get<std::int64_t>();
    if (version == kTopologySchemaVersion) return;
    // Recording the differing version lets later stages see which version the definition claims.
    out_.schema_version = static_cast<std::int32_t>(version);
    error(Code::kUnsupportedVersion, at,
          version > kTopologySchemaVersion
              ? "this definition is written for schema version " + std::to_string(version) +
                    ", but this engine reads version " +
                    std::to_string(kTopologySchemaVersion) + "; upgrade the engine"
              : "schema version " + std::to_string(version) +
                    " is a legacy format; convert it with upgrade_topology()",
          *it);
  }

  // Fields that are absent keep RetryPolicy's defaults. Every field is checked even after one
  // fails, so all bad fields are reported before the policy is refused.
  std::optional<RetryPolicy> retry_policy(const json& value, const std::string& at) {
    if (!value.is_object()) {
      error(Code::kBadShape, at, "a retry policy must be an object, not " + kind_of(value),
            value);
      return std::nullopt;
    }
    check_fields(value, at,
                 {"max_retries", "initial_delay_ms", "backoff_multiplier", "max_delay_ms",
                  "jitter_pct"},
                 "a retry policy");
    RetryPolicy policy;
    bool ok = true;
    // The range is checked on the 64-bit value before narrowing, so only values that fit reach the
    // int32 field.
    auto integer = [&](const char* name, std::int32_t& field) {
      auto it = value.find(name);
      if (it == value.end()) return;
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
          it->get<std::int64_t>() > 2147483647) {
        error(Code::kBadShape, member_path(at, name),
              std::string("\"") + name + "\" must be an integer from 0 to 2147483647", *it);
        ok = false;
        return;
      }
      field = static_cast<std::int32_t>(it->get<std::int64_t>());
    };
    auto real = [&](const char* name, float& field, double min, double max,
                    const std::string& range) {
      auto it = value.find(name);
      if (it == value.end()) return;
      // Written so that NaN, which compares false with everything, is refused too.
      if (!it->is_number() || !(it->get<double>() >= min && it->get<double>() <= max)) {
        error(Code::kBadShape, member_path(at, name),
              std::string("\"") + name + "\" must be a number " + range, *it);
        ok = false;
        return;
      }
      field = static_cast<float>(it->get<double>());
    };
    integer("max_retries", policy.max_retries);
    integer("initial_delay_ms", policy.initial_delay_ms);
    integer("max_delay_ms", policy.max_delay_ms);
    // backoff_multiplier must be from 1 to 1e9 and jitter_pct from 0 to 100. Both are narrowed to
    // float once accepted.
    real("backoff_multiplier", policy.backoff_multiplier, 1.0, 1e9, "of at least 1");
    real("jitter_pct", policy.jitter_pct, 0.0, 100.0, "from 0 to 100");
    if (!ok) return std::nullopt;
    return policy;
  }

  // An empty name, the engine's reserved output key, or a non-object spec is reported and the
  // channel skipped. Other channels are kept even when their reducer is unknown.
  void channels(const json& def) {
    auto it = def.find("channels");
    if (it == def.end()) return;
    const std::string at = member_path(out_.path, "channels");
    if (!it->is_object()) {
      error(Code::kBadShape, at,
            "\"channels\" must be an object mapping channel names to {\"reducer\": ...}, not " +
                kind_of(*it) + "; upgrade_topology() converts the legacy list form",
            *it);
      return;
    }
    auto& reducers = ReducerRegistry::instance();
    for (const auto& [name, spec] : it->items()) {
      const std::string path = member_path(at, name);
      if (name.empty()) {
        error(Code::kReservedName, path, "a channel name must not be empty", spec);
        continue;
      }
      if (name == kEngineOutputKey) {
        error(Code::kReservedName, path,
              std::string("\"") + kEngineOutputKey + "\" is reserved for the engine's report in "
              "a run's output (max_steps_exhausted); give the channel another name",
              spec);
        continue;
      }
      if (!spec.is_object()) {
        error(Code::kBadShape, path,
              "channel '" + name + "' must be an object such as {\"reducer\": \"append\"}, not " +
                  kind_of(spec),
              spec);
        continue;
      }
      check_fields(spec, path, {"reducer", "default"}, "a channel");
      // Each channel starts with the overwrite reducer and its "default" member, or null when that
      // is absent.
      ChannelSpec channel{name, "overwrite", spec.value("default", json()), path};
      std::string reducer;
      // A malformed "reducer" drops the channel. An absent one leaves `reducer` empty, so
      // overwrite stays.
      if (!string_member(spec, path, "reducer", false, "channel '" + name + "'", reducer)) {
        continue;
      }
      if (!reducer.empty()) {
        channel.reducer = reducer;
        // An unregistered reducer is reported, but the channel is still kept under that reducer's
        // name.
        if (!reducers.has(reducer)) {
          error(Code::kUnknownReducer, member_path(path, "reducer"),
                "channel '" + name + "' names the reducer '" + reducer +
                    "', which is not registered; registered reducers: " +
                    quoted_list(reducers.names()) +
                    ". Register it with ReducerRegistry.register_reducer() before compiling",
                spec["reducer"]);
        }
      }
      out_.channels.push_back(std::move(channel));
    }
  }

  // Each subgraph is compiled independently, at a path such as "$.subgraphs.review", and shares
  // this compilation's node context. Its errors go into its own CompiledGraph, not into out_.
  void subgraphs(const json& def) {
    auto it = def.find("subgraphs");
    if (it == def.end()) return;
    const std::string at = member_path(out_.path, "subgraphs");
    if (!it->is_object()) {
      error(Code::kBadShape, at,
            "\"subgraphs\" must be an object mapping names to graph definitions, not " +
                kind_of(*it),
            *it);
      return;
    }
    for (const auto& [name, sub] : it->items()) {
      auto compiled = std::make_shared<CompiledGraph>();
      compiled->path = member_path(at, name);
      compiled->name = name;
      compiled->definition = sub;
      Compilation(context_, *compiled).run(sub);
      out_.subgraphs.emplace(name, std::move(compiled));
    }
  }

  // A missing "nodes" is reported at the graph's own path, with the whole definition as witness.
  // An array gets a hint about upgrade_topology().
  void nodes(const json& def) {
    const std::string at = member_path(out_.path, "nodes");
    auto it = def.find("nodes");
    if (it == def.end()) {
      error(Code::kBadShape, out_.path,
            "a graph definition needs \"nodes\": an object mapping each node's name to "
            "{\"type\": ..., \"config\": {...}}",
            def);
      return;
    }
    if (!it->is_object()) {
      error(Code::kBadShape, at,
            "\"nodes\" must be an object mapping node names to {\"type\": ...}, not " +
                kind_of(*it) +
                (it->is_array() ? "; upgrade_topology() converts the legacy list form" : ""),
            *it);
      return;
    }
    if (it->empty()) {
      error(Code::kBadShape, at, "a graph needs at least one node", *it);
      return;
    }
    for (const auto& [name, spec] : it->items()) node(name, spec, member_path(at, name));
  }

  // An empty or reserved name returns before any NodeSpec is recorded. A name containing '/' is
  // reported, but the node is still read and may be built.
  void node(const std::string& name, const json& spec, const std::string& path) {
    if (name.empty() || name == START_NODE || name == END_NODE) {
      error(Code::kReservedName, path,
            name.empty() ? std::string("a node name must not be empty")
                         : "'" + name + "' is the name of the graph's virtual " +
                               (name == START_NODE ? "start" : "end") +
                               " node; give this node another name",
            spec);
      return;
    }
    if (name.find('/') != std::string::npos) {
      error(Code::kReservedName, path,
            "node name '" + name + "' contains '/', which joins the names of a node's path "
            "through subgraphs (\"review/ask\" is node ask inside subgraph node review), so "
            "retry policies, cache keys and traces could not tell the two apart; give the node "
            "a name without '/'",
            spec);
    }
    if (!spec.is_object()) {
      error(Code::kBadShape, path,
            "node '" + name + "' must be an object such as {\"type\": \"llm_call\"}, not " +
                kind_of(spec),
            spec);
      return;
    }
    check_fields(spec, path, {"type", "config", "retry_policy"}, "a node");
    // The spec starts with an empty type, an empty config object and no retry policy.
    NodeSpec node_spec{name, "", json::object(), std::nullopt, path};
    bool buildable = string_member(spec, path, "type", true, "node '" + name + "'",
                                   node_spec.type);
    // A non-object config blocks building, but the spec is still recorded.
    if (auto it = spec.find("config"); it != spec.end()) {
      if (it->is_object()) {
        node_spec.config = *it;
      } else {
        error(Code::kBadShape, member_path(path, "config"),
              "\"config\" of node '" + name + "' must be an object, not " + kind_of(*it), *it);
        buildable = false;
      }
    }
    // A bad retry policy is reported, but it does not stop the node being built.
    if (auto it = spec.find("retry_policy"); it != spec.end()) {
      node_spec.retry_policy = retry_policy(*it, member_path(path, "retry_policy"));
    }
    // A reserved output_channel is reported, but it also does not block building.
    if (auto it = node_spec.config.find("output_channel");
        it != node_spec.config.end() && *it == kEngineOutputKey) {
      error(Code::kReservedName, member_path(member_path(path, "config"), "output_channel"),
            "node '" + name + "' writes its output to \"" + kEngineOutputKey +
                "\", which is reserved for the engine's report in a run's output "
                "(max_steps_exhausted); give its output_channel another name",
            *it);
    }
    // The type and config are checked only when the type was read and the config is an object. The
    // factory runs only when every check passes.
    if (buildable) buildable = check_type_and_config(node_spec);
    if (buildable) {
      auto built =
          NodeFactory::instance().create(node_spec.type, name, node_spec.config, context_);
      // A factory that returns no node throws, and this aborts the whole compilation instead of
      // adding a diagnostic.
      if (!built) {
        throw std::runtime_error("vantorel: the factory of node type '" + node_spec.type +
                                 "' returned no node for '" + name + "'");
      }
      out_.nodes.emplace(name, std::move(built));
    }
    // Every node that passed the name and shape checks is recorded, built or not, so lookups such
    // as retry_policy_for still find it.
    out_.node_specs.emplace(name, std::move(node_spec));
  }

  // An unknown type stops before the schema check. Otherwise every schema violation and a missing
  // subgraph are all reported before returning false.
  bool check_type_and_config(const NodeSpec& spec) {
    auto& factory = NodeFactory::instance();
    if (!factory.has_type(spec.type)) {
      error(Code::kUnknownNodeType, member_path(spec.path, "type"),
            "node '" + spec.name + "' has the type '" + spec.type +
                "', which is not registered; registered types: " +
                quoted_list(factory.type_names()) +
                ". Register Python node types with NodeFactory.register_type() before compiling",
            json(spec.type));
      return false;
    }
    bool ok = true;
    const std::string config_path = member_path(spec.path, "config");
    if (auto schema = factory.config_schema(spec.type)) {
      std::vector<detail::SchemaViolation> violations;
      detail::check_schema(*schema, spec.config, config_path, violations);
      for (auto& v : violations) {
        // Every violation path starts with config_path, since check_schema only extends it. For
        // example, "$.nodes.agent.config.model" becomes "config.model" in the message.
        const std::string where = "config" + v.path.substr(config_path.size());
        error(Code::kInvalidNodeConfig, v.path,
              "in node '" + spec.name + "' (type '" + spec.type + "'), " + where + " " +
                  v.message,
              std::move(v.witness));
        ok = false;
      }
    }
    // Checked only when the config passed its schema. The graph name defaults to empty and must be
    // one filled in earlier by subgraphs().
    if (ok && spec.type == "subgraph") {
      const std::string graph = spec.config.value("graph", std::string());
      if (out_.subgraphs.count(graph) == 0) {
        std::vector<std::string> names;
        for (const auto& entry : out_.subgraphs) names.push_back(entry.first);
        error(Code::kUnknownSubgraph, member_path(config_path, "graph"),
              "node '" + spec.name + "' runs the subgraph '" + graph +
                  "', which this definition's \"subgraphs\" does not declare; declared: " +
                  quoted_list(names),
              json(graph));
        ok = false;
      }
    }
    return ok;
  }

  // An absent member yields null with no report. A non-array member is reported and also yields
  // null.
  const json* array_member(const json& def, const char* name) {
    auto it = def.find(name);
    if (it == def.end()) return nullptr;
    if (!it->is_array()) {
      error(Code::kBadShape, member_path(out_.path, name),
            std::string("\"") + name + "\" must be an array, not " + kind_of(*it), *it);
      return nullptr;
    }
    return &*it;
  }

  // A non-object item, or one with a missing or bad "from" or "to", is reported and dropped. The
  // other items are still read.
  void edges(const json& def) {
    const json* list = array_member(def, "edges");
    if (!list) return;
    const std::string at = member_path(out_.path, "edges");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      const std::string path = index_path(at, i);
      if (!item.is_object()) {
        error(Code::kBadShape, path,
              "an edge must be an object {\"from\": \"a\", \"to\": \"b\"}, not " + kind_of(item) +
                  (item.is_array() ? "; upgrade_topology() converts legacy [from, to] pairs"
                                   : ""),
              item);
        continue;
      }
      check_fields(item, path, {"from", "to"}, "an edge");
      Edge edge{"", "", path};
      bool ok = string_member(item, path, "from", true, "an edge", edge.source);
      // The call comes before `&& ok`, so a bad "to" is reported even when "from" already failed.
      ok = string_member(item, path, "to", true, "an edge", edge.target) && ok;
      if (ok) out_.edges.push_back(std::move(edge));
    }
  }

  // "options" defaults to null. "routes" is optional, and an edge without it routes to the node
  // the condition's key names.
  void conditional_edges(const json& def) {
    const json* list = array_member(def, "conditional_edges");
    if (!list) return;
    const std::string at = member_path(out_.path, "conditional_edges");
    auto& conditions = ConditionRegistry::instance();
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      const std::string path = index_path(at, i);
      if (!item.is_object()) {
        error(Code::kBadShape, path,
              "a conditional edge must be an object {\"from\": ..., \"condition\": ..., "
              "\"routes\": {...}}, not " + kind_of(item),
              item);
        continue;
      }
      check_fields(item, path, {"from", "condition", "routes", "options"},
                   "a conditional edge");
      ConditionalEdge edge;
      edge.path = path;
      edge.options = item.value("options", json());
      bool ok = string_member(item, path, "from", true, "a conditional edge", edge.source);
      ok = string_member(item, path, "condition", true, "a conditional edge", edge.condition) &&
           ok;
      if (auto it = item.find("routes"); it != item.end()) {
        if (!it->is_object()) {
          error(Code::kBadShape, member_path(path, "routes"),
                "\"routes\" must be an object mapping route keys to node names, not " +
                    kind_of(*it),
                *it);
          ok = false;
        } else {
          // Each bad route is reported and drops the edge, but the loop goes on so that every bad
          // route is reported.
          for (const auto& [key, target] : it->items()) {
            if (!target.is_string() || target.get_ref<const std::string&>().empty()) {
              error(Code::kBadShape, member_path(member_path(path, "routes"), key),
                    "route '" + key + "' must name a node (a non-empty string), not " +
                        kind_of(target),
                    target);
              ok = false;
              continue;
            }
            edge.routes.emplace(key, target.get<std::string>());
          }
        }
      }
      // The condition is empty when it failed to parse and was already reported, so the lookup is
      // skipped. An unregistered condition is reported but does not drop the edge.
      if (!edge.condition.empty() && !conditions.has(edge.condition)) {
        error(Code::kUnknownCondition, member_path(path, "condition"),
              "the conditional edge from '" + edge.source + "' uses the condition '" +
                  edge.condition + "', which is not registered; registered conditions: " +
                  quoted_list(conditions.names()) +
                  ". Register it with ConditionRegistry.register_condition() before compiling",
              item["condition"]);
      }
      if (ok) out_.conditional_edges.push_back(std::move(edge));
    }
  }

  // A missing, non-array or empty "wait_for" drops the barrier. A non-string, empty or repeated
  // entry is reported at its index, so ["a", "a"] is reported at wait_for[1], and the barrier is
  // dropped.
  void barriers(const json& def) {
    const json* list = array_member(def, "barriers");
    if (!list) return;
    const std::string at = member_path(out_.path, "barriers");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      const std::string path = index_path(at, i);
      if (!item.is_object()) {
        error(Code::kBadShape, path,
              "a barrier must be an object {\"wait_for\": [\"a\", \"b\"], \"then\": \"c\"}, "
              "not " + kind_of(item),
              item);
        continue;
      }
      check_fields(item, path, {"wait_for", "then"}, "a barrier");
      BarrierJoin barrier;
      barrier.path = path;
      bool ok = string_member(item, path, "then", true, "a barrier", barrier.target);
      auto it = item.find("wait_for");
      const std::string wait_path = member_path(path, "wait_for");
      if (it == item.end() || !it->is_array() || it->empty()) {
        error(Code::kBadShape, it == item.end() ? path : wait_path,
              "a barrier needs \"wait_for\": a non-empty array of the node names it joins",
              it == item.end() ? item : *it);
        continue;
      }
      std::set<std::string> seen;
      for (std::size_t j = 0; j < it->size(); ++j) {
        const json& name = (*it)[j];
        if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
          error(Code::kBadShape, index_path(wait_path, j),
                "barrier entries must be node names (non-empty strings), not " + kind_of(name),
                name);
          ok = false;
        } else if (!seen.insert(name.get<std::string>()).second) {
          error(Code::kBadShape, index_path(wait_path, j),
                "the barrier waits for '" + name.get<std::string>() +
                    "' twice; list each node once",
                name);
          ok = false;
        } else {
          barrier.wait_for.push_back(name.get<std::string>());
        }
      }
      if (ok) out_.barriers.push_back(std::move(barrier));
    }
  }

  const NodeContext& context_;
  CompiledGraph& out_;
};

}  // namespace

// The exception's message carries the report's summary, and the full report is kept alongside it.
GraphDefinitionError::GraphDefinitionError(ValidationReport report)
    : std::runtime_error("vantorel: invalid graph definition: " + report.summary()),
      report_(std::move(report)) {}

// Definition errors come back only as diagnostics in the result, so a caller using compile must
// inspect them. Exceptions come only from the node factory.
CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext& context) {
  CompiledGraph compiled;
  compiled.path = "$";
  compiled.definition = definition;
  Compilation(context, compiled).run(definition);
  return compiled;
}

// Runs GraphValidator::validate on the compiled graph and throws GraphDefinitionError, carrying
// that report, when it has errors.
CompiledGraph GraphCompiler::compile_checked(const json& definition, const NodeContext& context) {
  CompiledGraph compiled = compile(definition, context);
  ValidationReport report = GraphValidator::validate(compiled);
  if (report.has_errors()) throw GraphDefinitionError(std::move(report));
  return compiled;
}

}  // namespace vantorel::graph
