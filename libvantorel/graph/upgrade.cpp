// Upgrades legacy graph definitions to the current topology schema without losing anything.
//
// Legacy forms understood: "nodes" as a list of {"name"|"id", "type", "config"|"params", ...};
// "edges" as [from, to] pairs or {"source"|"from", "target"|"to"} objects, conditional edges
// among them ({"source", "condition", "routes"|"mapping"}); "entry_point"/"entry" and
// "finish_point"/"finish_points"; "channels" as a list of names or of {"name", "reducer"}
// objects, or as an object of reducer names. Whatever has no place in the schema is kept as an
// "x-upgraded-<field>" annotation on the object where it stood.

#include <map>
#include <stdexcept>

#include "vantorel/graph/compiler.hpp"

namespace vantorel::graph {

namespace {

// True for any name starting with x-, the prefix the schema leaves open for annotations.
bool is_annotation(const std::string& name) { return name.rfind("x-", 0) == 0; }

// Keeps `value` as an annotation of `object`, never replacing an earlier one.
void annotate(json& object, const std::string& field, json value) {
  // The first copy gets x-upgraded-<field> and later ones get -2, -3 and so on; for example, a
  // third stray "foo" becomes x-upgraded-foo-3.
  std::string key = "x-upgraded-" + field;
  for (int n = 2; object.contains(key); ++n) key = "x-upgraded-" + field + "-" + std::to_string(n);
  object[key] = std::move(value);
}

// Copies the members of `from` named in `known` (under their new names) and annotations into
// `to`; every other member becomes an annotation.
void carry(const json& from, json& to, const std::map<std::string, std::string>& known) {
  // Annotations first, so that a kept field never lands on an annotation's name.
  for (const auto& [name, value] : from.items()) {
    if (is_annotation(name)) to[name] = value;
  }
  for (const auto& [name, value] : from.items()) {
    if (is_annotation(name)) continue;
    if (auto it = known.find(name); it != known.end()) {
      // A known member mapped to an empty name is dropped, because the caller has used its value
      // elsewhere. One whose new name is already filled, for example "params" after "config", is
      // kept as an annotation instead of overwriting the first.
      if (!it->second.empty() && !to.contains(it->second)) {
        to[it->second] = value;
      } else if (!it->second.empty()) {
        annotate(to, name, value);
      }
    } else {
      // Members the map does not know survive as x-upgraded-<name>.
      annotate(to, name, value);
    }
  }
}

json upgrade_node(const json& spec) {
  json out = json::object();
  // name and id map to nothing because upgrade_nodes uses them as the node's key; params is read
  // as a second spelling of config.
  carry(spec, out,
        {{"name", ""}, {"id", ""}, {"type", "type"}, {"config", "config"}, {"params", "config"},
         {"retry_policy", "retry_policy"}});
  return out;
}

json upgrade_nodes(const json& nodes, json& graph) {
  // In map form only each node's own members are upgraded; a non-object spec is passed on as it
  // stands.
  if (nodes.is_object()) {
    json out = json::object();
    for (const auto& [name, spec] : nodes.items()) {
      out[name] = spec.is_object() ? upgrade_node(spec) : spec;
    }
    return out;
  }
  // Neither a list nor a map: returned unchanged.
  if (!nodes.is_array()) return nodes;
  json out = json::object();
  for (const json& spec : nodes) {
    std::string name;
    if (spec.is_object()) {
      // name is preferred over id when both are strings.
      for (const char* key : {"name", "id"}) {
        if (spec.contains(key) && spec[key].is_string()) {
          name = spec[key].get<std::string>();
          break;
        }
      }
    }
    if (name.empty() || out.contains(name)) {
      // Nameless or repeated entries have no place in a map of nodes; keep them whole.
      annotate(graph, "nodes", spec);
      continue;
    }
    json node = upgrade_node(spec);
    // Both name fields may be present; the one not used as the key is data too.
    if (spec.contains("name") && spec.contains("id") && spec["id"] != spec["name"]) {
      annotate(node, "id", spec["id"]);
    }
    out[name] = std::move(node);
  }
  return out;
}

json upgrade_channels(const json& channels, json& graph) {
  json out = json::object();
  // A channel with an empty or repeated name has no place in the map, so it is kept whole as a
  // graph annotation.
  auto add = [&](const std::string& name, json spec) {
    if (name.empty() || out.contains(name)) {
      annotate(graph, "channels", std::move(spec));
    } else {
      out[name] = std::move(spec);
    }
  };
  if (channels.is_object()) {
    for (const auto& [name, spec] : channels.items()) {
      // In map form a string value is taken as the reducer name; for example "messages": "append"
      // becomes {"reducer": "append"}.
      if (spec.is_string()) {
        add(name, {{"reducer", spec}});
      } else if (spec.is_object()) {
        json channel = json::object();
        carry(spec, channel, {{"reducer", "reducer"}, {"default", "default"}});
        add(name, std::move(channel));
      } else if (spec.is_null()) {
        add(name, json::object());
      } else {
        // Any other value, such as a number or an array, gives a channel with no reducer or
        // default and keeps the value as that channel's x-upgraded-value.
        add(name, json::object());
        annotate(out[name], "value", spec);
      }
    }
    return out;
  }
  if (!channels.is_array()) return channels;
  for (const json& item : channels) {
    if (item.is_string()) {
      // In list form a bare name is a channel with no reducer or default.
      add(item.get<std::string>(), json::object());
    } else if (item.is_object() && item.contains("name") && item["name"].is_string()) {
      json channel = json::object();
      carry(item, channel, {{"name", ""}, {"reducer", "reducer"}, {"default", "default"}});
      add(item["name"].get<std::string>(), std::move(channel));
    } else {
      annotate(graph, "channels", item);
    }
  }
  return out;
}

void upgrade_edges(const json& edges, json& graph, json& plain, json& conditional) {
  if (!edges.is_array()) {
    annotate(graph, "edges", edges);
    return;
  }
  for (const json& item : edges) {
    // Only an array of exactly two strings is a [from, to] edge; any other array falls through to
    // the annotation at the end.
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      plain.push_back({{"from", item[0]}, {"to", item[1]}});
    } else if (item.is_object() && item.contains("condition")) {
      json edge = json::object();
      carry(item, edge,
            {{"source", "from"}, {"from", "from"}, {"condition", "condition"},
             {"routes", "routes"}, {"mapping", "routes"}, {"path_map", "routes"},
             {"options", "options"}});
      conditional.push_back(std::move(edge));
    } else if (item.is_object()) {
      json edge = json::object();
      // A missing from or to is not supplied here; the edge is kept as far as it was written.
      carry(item, edge, {{"source", "from"}, {"from", "from"}, {"target", "to"}, {"to", "to"}});
      plain.push_back(std::move(edge));
    } else {
      annotate(graph, "edges", item);
    }
  }
}

bool has_edge(const json& edges, const std::string& from, const std::string& to) {
  for (const json& edge : edges) {
    // A missing member reads as null, which equals no string, so an incomplete edge never matches.
    if (edge.value("from", json()) == from && edge.value("to", json()) == to) return true;
  }
  return false;
}

json upgrade(const json& def) {
  if (!def.is_object()) {
    throw std::invalid_argument("vantorel: a graph definition must be a JSON object, not " +
                                std::string(def.type_name()));
  }
  // A number above the current version is refused instead of being guessed at. A non-numeric
  // schema_version passes this test and is later kept as an annotation.
  if (auto it = def.find("schema_version");
      it != def.end() && it->is_number() && it->get<double>() > kTopologySchemaVersion) {
    throw std::invalid_argument("vantorel: this definition is written for schema version " +
                                dump_json(*it) + ", newer than this engine's " +
                                std::to_string(kTopologySchemaVersion) +
                                "; it cannot be upgraded, upgrade the engine instead");
  }
  if (auto it = def.find("schema_version"); it != def.end() && *it == kTopologySchemaVersion) {
    return def;  // already current: the compiler reports what is wrong with it
  }
  json out = json::object();
  out["schema_version"] = kTopologySchemaVersion;
  json plain = json::array();
  json conditional = json::array();
  std::vector<std::string> entries;
  std::vector<std::string> finishes;

  // Annotations are copied in a first pass, so annotate() below, which skips names already taken,
  // cannot pick a key the input already uses.
  for (const auto& [name, value] : def.items()) {
    if (is_annotation(name)) out[name] = value;
  }
  for (const auto& [name, value] : def.items()) {
    if (is_annotation(name)) continue;
    if (name == "schema_version" || name == "version") {
      // A version equal to the current one is dropped because schema_version is already set; any
      // other value, for example "version": 0, is kept as x-upgraded-version.
      if (value != json(kTopologySchemaVersion)) annotate(out, name, value);
    } else if (name == "name" || name == "retry_policy") {
      out[name] = value;
    } else if (name == "nodes") {
      out["nodes"] = upgrade_nodes(value, out);
    } else if (name == "channels") {
      out["channels"] = upgrade_channels(value, out);
    } else if (name == "edges") {
      upgrade_edges(value, out, plain, conditional);
    } else if (name == "conditional_edges") {
      if (value.is_array()) {
        for (const json& item : value) {
          // Each item is wrapped as a one-element list so that upgrade_edges can sort it. An
          // object without "condition" is kept as an annotation instead of being read as a plain
          // edge.
          json edges = json::array({item});
          if (item.is_object() && !item.contains("condition")) {
            annotate(out, "conditional_edges", item);
            continue;
          }
          upgrade_edges(edges, out, plain, conditional);
        }
      } else {
        annotate(out, name, value);
      }
    } else if (name == "barriers") {
      out[name] = value;
    } else if ((name == "entry_point" || name == "entry") && value.is_string()) {
      entries.push_back(value.get<std::string>());
    } else if ((name == "finish_point" || name == "finish_points") &&
               (value.is_string() || value.is_array())) {
      // A single finish name is treated as a list of one.
      const json list = value.is_string() ? json::array({value}) : value;
      for (const json& item : list) {
        if (item.is_string()) {
          finishes.push_back(item.get<std::string>());
        } else {
          annotate(out, name, item);
        }
      }
    } else if (name == "subgraphs" && value.is_object()) {
      json subgraphs = json::object();
      for (const auto& [sub_name, sub] : value.items()) {
        // Subgraphs are upgraded recursively and can throw the same errors; a non-object subgraph
        // is passed on unchanged.
        subgraphs[sub_name] = sub.is_object() ? upgrade(sub) : sub;
      }
      out[name] = std::move(subgraphs);
    } else {
      annotate(out, name, value);
    }
  }

  // Edges are assembled in a fixed order: first an edge from START_NODE for each entry point, then
  // the plain edges in input order, then an edge to END_NODE for each finish point. Any edge
  // already present is skipped.
  json edges = json::array();
  for (const std::string& entry : entries) {
    if (!has_edge(plain, START_NODE, entry)) edges.push_back({{"from", START_NODE}, {"to", entry}});
  }
  for (json& edge : plain) edges.push_back(std::move(edge));
  for (const std::string& finish : finishes) {
    if (!has_edge(edges, finish, END_NODE)) edges.push_back({{"from", finish}, {"to", END_NODE}});
  }
  // An input that had "edges" keeps the member even when the list ends up empty.
  if (!edges.empty() || def.contains("edges")) out["edges"] = std::move(edges);
  if (!conditional.empty()) out["conditional_edges"] = std::move(conditional);
  return out;
}

}  // namespace

// Throws std::invalid_argument for a definition that is not an object or that names a newer schema
// version.
json GraphCompiler::upgrade_to_latest(const json& definition) { return upgrade(definition); }

}  // namespace vantorel::graph
