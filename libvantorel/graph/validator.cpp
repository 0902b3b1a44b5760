#include <algorithm>
#include <set>

#include "compile_support.hpp"
#include "vantorel/graph/compiler.hpp"

namespace vantorel::graph {

using detail::Code;
using detail::index_path;
using detail::make_diagnostic;
using detail::member_path;
using detail::quoted_list;

namespace {

json edge_json(const Edge& edge) { return {{"from", edge.source}, {"to", edge.target}}; }

json barrier_json(const BarrierJoin& barrier) {
  return {{"wait_for", barrier.wait_for}, {"then", barrier.target}};
}

class Checks {
 public:
  Checks(const CompiledGraph& graph, std::vector<Diagnostic>& out) : g_(graph), out_(out) {
    for (const auto& entry : g_.node_specs) names_.push_back(entry.first);
  }

  void run() {
    endpoints();
    if (g_.node_specs.empty()) return;  // the compiler has reported why
    entry();
    const std::set<std::string> reachable = reach("");
    for (const auto& [name, spec] : g_.node_specs) {
      if (reachable.count(name)) continue;
      out_.push_back(make_diagnostic(
          Code::kUnreachableNode, spec.path,
          "node '" + name + "' is never reached from " + START_NODE +
              " by an edge, a route or a barrier; connect it, or remove it. (A node that only "
              "a Command or a Send targets is fine; then this warning can be ignored.)",
          json(name), /*warning=*/true));
    }
    for (const BarrierJoin& barrier : g_.barriers) dead_barrier(barrier, reachable);
  }

 private:
  bool is_node(const std::string& name) const { return g_.node_specs.count(name) != 0; }

  void dangling(const std::string& path, const std::string& message, json witness) {
    out_.push_back(make_diagnostic(Code::kDanglingEdge, path, message, std::move(witness)));
  }

  // Reports an edge end that names no node. `leaving` tells the source from the target.
  void check_end(const std::string& name, bool leaving, const std::string& path,
                 const std::string& what, const json& witness) {
    if (leaving ? name == START_NODE : name == END_NODE) return;
    if (is_node(name)) return;
    if (leaving && name == END_NODE) {
      dangling(path, what + " leaves " + END_NODE + ", where every run ends; let it leave a "
                            "node instead", witness);
    } else if (!leaving && name == START_NODE) {
      dangling(path, what + " leads to " + START_NODE + "; a graph cannot be entered again. "
                            "Point it at the first node instead", witness);
    } else {
      dangling(path, what + (leaving ? " leaves '" : " leads to '") + name +
                         "', which is not a node of this graph; nodes: " + quoted_list(names_) +
                         (leaving ? "" : std::string(", or ") + END_NODE + " to finish"),
               witness);
    }
  }

  void endpoints() {
    for (const Edge& edge : g_.edges) {
      check_end(edge.source, true, member_path(edge.path, "from"), "the edge", edge_json(edge));
      check_end(edge.target, false, member_path(edge.path, "to"), "the edge", edge_json(edge));
    }
    for (const ConditionalEdge& edge : g_.conditional_edges) {
      check_end(edge.source, true, member_path(edge.path, "from"), "the conditional edge",
                json(edge.source));
      for (const auto& [key, target] : edge.routes) {
        check_end(target, false, member_path(member_path(edge.path, "routes"), key),
                  "route '" + key + "' of the conditional edge from '" + edge.source + "'",
                  json(target));
      }
    }
    for (const BarrierJoin& barrier : g_.barriers) {
      for (std::size_t i = 0; i < barrier.wait_for.size(); ++i) {
        const std::string& name = barrier.wait_for[i];
        if (!is_node(name)) {
          dangling(index_path(member_path(barrier.path, "wait_for"), i),
                   "the barrier waits for '" + name + "', which is not a node of this graph; "
                   "nodes: " + quoted_list(names_),
                   barrier_json(barrier));
        }
      }
      if (!is_node(barrier.target)) {
        dangling(member_path(barrier.path, "then"),
                 "the barrier continues at '" + barrier.target +
                     "', which is not a node of this graph; nodes: " + quoted_list(names_),
                 barrier_json(barrier));
      }
    }
  }

  void entry() {
    for (const Edge& edge : g_.edges) {
      if (edge.source == START_NODE) return;
    }
    for (const ConditionalEdge& edge : g_.conditional_edges) {
      if (edge.source == START_NODE) return;
    }
    out_.push_back(make_diagnostic(
        Code::kNoEntry, member_path(g_.path, "edges"),
        std::string("nothing enters the graph: add an edge from ") + START_NODE +
            " to the node that runs first, e.g. {\"from\": \"" + START_NODE + "\", \"to\": \"" +
            g_.node_specs.begin()->first + "\"}",
        g_.definition.is_object() ? g_.definition.value("edges", json::array()) : json()));
  }

  // Nodes reachable from START_NODE without passing through `blocked`.
  std::set<std::string> reach(const std::string& blocked) const {
    std::set<std::string> seen;
    std::vector<std::string> todo = {START_NODE};
    auto visit = [&](const std::string& name) {
      if (name == blocked || !is_node(name) || !seen.insert(name).second) return;
      todo.push_back(name);
    };
    bool grew = true;
    while (grew) {
      while (!todo.empty()) {
        const std::string from = todo.back();
        todo.pop_back();
        for (const Edge& edge : g_.edges) {
          if (edge.source == from) visit(edge.target);
        }
        for (const ConditionalEdge& edge : g_.conditional_edges) {
          if (edge.source != from) continue;
          if (edge.routes.empty()) {
            // Route keys are node names then: any node may follow.
            for (const auto& entry : g_.node_specs) visit(entry.first);
          }
          for (const auto& route : edge.routes) visit(route.second);
        }
      }
      grew = false;
      for (const BarrierJoin& barrier : g_.barriers) {
        const bool complete =
            std::all_of(barrier.wait_for.begin(), barrier.wait_for.end(),
                        [&](const std::string& name) { return seen.count(name) != 0; });
        if (complete && is_node(barrier.target) && barrier.target != blocked &&
            !seen.count(barrier.target)) {
          visit(barrier.target);
          grew = true;
        }
      }
    }
    return seen;
  }

  void dead_barrier(const BarrierJoin& barrier, const std::set<std::string>& reachable) {
    if (!is_node(barrier.target)) return;
    for (const std::string& name : barrier.wait_for) {
      if (!is_node(name)) return;  // reported as dangling
    }
    const auto waits_for = [&](const std::string& name) {
      return std::find(barrier.wait_for.begin(), barrier.wait_for.end(), name) !=
             barrier.wait_for.end();
    };
    if (waits_for(barrier.target)) {
      out_.push_back(make_diagnostic(
          Code::kDeadBarrier, member_path(barrier.path, "then"),
          "the barrier waits for '" + barrier.target + "' before it runs '" + barrier.target +
              "', so it can never fire; remove '" + barrier.target + "' from \"wait_for\"",
          barrier_json(barrier)));
      return;
    }
    const std::set<std::string> without_target = reach(barrier.target);
    for (std::size_t i = 0; i < barrier.wait_for.size(); ++i) {
      const std::string& name = barrier.wait_for[i];
      const std::string path = index_path(member_path(barrier.path, "wait_for"), i);
      if (!reachable.count(name)) {
        out_.push_back(make_diagnostic(
            Code::kDeadBarrier, path,
            "the barrier before '" + barrier.target + "' waits for '" + name +
                "', which no edge or route reaches, so it never fires unless a Command or Send "
                "runs '" + name + "'",
            barrier_json(barrier), /*warning=*/true));
      } else if (!without_target.count(name)) {
        out_.push_back(make_diagnostic(
            Code::kDeadBarrier, path,
            "the barrier before '" + barrier.target + "' waits for '" + name +
                "', which is only reached through '" + barrier.target +
                "' itself, so it can never fire; wait for nodes that run before '" +
                barrier.target + "'",
            barrier_json(barrier)));
      }
    }
  }

  const CompiledGraph& g_;
  std::vector<Diagnostic>& out_;
  std::vector<std::string> names_;
};

void validate_into(const CompiledGraph& graph, std::vector<Diagnostic>& out) {
  out.insert(out.end(), graph.diagnostics.begin(), graph.diagnostics.end());
  Checks(graph, out).run();
  for (const auto& entry : graph.subgraphs) validate_into(*entry.second, out);
}

}  // namespace

ValidationReport GraphValidator::validate(const CompiledGraph& compiled) {
  ValidationReport report;
  validate_into(compiled, report.diagnostics);
  return report;
}

}  // namespace vantorel::graph
