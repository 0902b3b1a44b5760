/*
 * Checks a compiled graph for four kinds of problem and appends each finding to one shared
 * diagnostics vector: edge ends that name no node, no entry from START_NODE, nodes that are never
 * reached, and barriers that can never fire. Checks::run checks endpoints first and stops if there
 * are no nodes. Otherwise it builds one Topology of index tables and runs one reachability pass
 * over it. The dead-barrier checks reuse that pass and run a second pass, with the barrier's
 * target blocked, only where the first cannot decide, caching it per target. validate_into copies
 * the compiler's own diagnostics first, then runs the checks, then recurses into every subgraph.
 */
#include <algorithm>
#include <cstddef>
#include <map>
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
  // names_ keeps the node names in node_specs order, for the lists of valid names shown in
  // messages.
  Checks(const CompiledGraph& graph, std::vector<Diagnostic>& out) : g_(graph), out_(out) {
    for (const auto& entry : g_.node_specs) names_.push_back(entry.first);
  }

  void run() {
    endpoints();
    if (g_.node_specs.empty()) return;  // the compiler has reported why
    entry();
    const Topology t = topology();
    // kNone blocks no node, so this is the full reachability from START_NODE.
    const Reach reachable = reach(t, kNone);
    for (const auto& [name, spec] : g_.node_specs) {
      // An unreached node is only a warning, since a Command or Send may still run it.
      if (reachable.seen[t.index.at(name)]) continue;
      out_.push_back(make_diagnostic(
          Code::kUnreachableNode, spec.path,
          "node '" + name + "' is never reached from " + START_NODE +
              " by an edge, a route or a barrier; connect it, or remove it. (A node that only "
              "a Command or a Send targets is fine; then this warning can be ignored.)",
          json(name), /*warning=*/true));
    }
    // Reachability without a barrier's target is computed only where the first pass cannot
    // tell (a waited-for node first reached after the target), once per target.
    std::map<std::size_t, Reach> without;
    // Each barrier may add passes to `without`, and later barriers with the same target reuse
    // them.
    for (const BarrierJoin& barrier : g_.barriers) dead_barrier(barrier, t, reachable, without);
  }

 private:
  bool is_node(const std::string& name) const { return g_.node_specs.count(name) != 0; }

  void dangling(const std::string& path, const std::string& message, json witness) {
    out_.push_back(make_diagnostic(Code::kDanglingEdge, path, message, std::move(witness)));
  }

  // Reports an edge end that names no node. `leaving` tells the source from the target.
  void check_end(const std::string& name, bool leaving, const std::string& path,
                 const std::string& what, const json& witness) {
    // START_NODE is a valid source and END_NODE a valid target; the next test accepts any real
    // node on either end.
    if (leaving ? name == START_NODE : name == END_NODE) return;
    if (is_node(name)) return;
    // From here on the name is no node. Swapped endpoints get their own advice; any other name
    // gets the list of valid nodes, plus END_NODE when it is a target.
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
      // Each route target is reported under <edge>/routes/<key>, so the diagnostic points at the
      // route itself.
      for (const auto& [key, target] : edge.routes) {
        check_end(target, false, member_path(member_path(edge.path, "routes"), key),
                  "route '" + key + "' of the conditional edge from '" + edge.source + "'",
                  json(target));
      }
    }
    for (const BarrierJoin& barrier : g_.barriers) {
      for (std::size_t i = 0; i < barrier.wait_for.size(); ++i) {
        const std::string& name = barrier.wait_for[i];
        // Each unknown waited-for name is reported at its own index, for example wait_for/2.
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
      // Any plain or conditional edge from START_NODE is enough; whether its target exists is left
      // to endpoints().
      if (edge.source == START_NODE) return;
    }
    for (const ConditionalEdge& edge : g_.conditional_edges) {
      if (edge.source == START_NODE) return;
    }
    // node_specs is not empty here, because run() returns first otherwise, so begin() names a real
    // node for the suggested edge. The witness is the definition's edges, or an empty array if it
    // has none.
    out_.push_back(make_diagnostic(
        Code::kNoEntry, member_path(g_.path, "edges"),
        std::string("nothing enters the graph: add an edge from ") + START_NODE +
            " to the node that runs first, e.g. {\"from\": \"" + START_NODE + "\", \"to\": \"" +
            g_.node_specs.begin()->first + "\"}",
        g_.definition.is_object() ? g_.definition.value("edges", json::array()) : json()));
  }

  // The graph as index tables, built once: every reachability question below is answered in
  // time linear in the graph's size.
  struct Topology {
    std::map<std::string, std::size_t> index;         // node name -> its index in the tables
    std::vector<std::vector<std::size_t>> next;       // by node: edge and route targets
    std::vector<char> reaches_any;                    // by node: a routeless conditional edge
    std::vector<std::size_t> entries;                 // targets of edges from START_NODE
    bool start_reaches_any = false;
    std::vector<std::vector<std::size_t>> waited_by;  // by node: barriers that wait for it
    std::vector<std::size_t> needs;                   // by barrier: distinct nodes it waits for
    std::vector<std::ptrdiff_t> then;                 // by barrier: its target, -1 if no node
  };

  // One reachability pass: which nodes are reached, and in what order they were first reached.
  // A node is only ever reached from nodes reached before it, so a node reached before `t` is
  // reachable without passing through `t`.
  struct Reach {
    std::vector<char> seen;
    std::vector<std::size_t> order;  // by node: when it was first reached
  };

  Topology topology() const {
    Topology t;
    // Each name gets the next index, from 0 to n-1, in node_specs order.
    for (const auto& entry : g_.node_specs) t.index.emplace(entry.first, t.index.size());
    const std::size_t n = t.index.size();
    t.next.resize(n);
    t.reaches_any.assign(n, 0);
    t.waited_by.resize(n);
    auto add = [&](const std::string& from, const std::string& to) {
      auto target = t.index.find(to);
      // An edge to a name that is no node, END_NODE included, adds nothing; so does one whose
      // source is neither START_NODE nor a node.
      if (target == t.index.end()) return;
      if (from == START_NODE) {
        t.entries.push_back(target->second);
      } else if (auto source = t.index.find(from); source != t.index.end()) {
        t.next[source->second].push_back(target->second);
      }
    };
    for (const Edge& edge : g_.edges) add(edge.source, edge.target);
    for (const ConditionalEdge& edge : g_.conditional_edges) {
      if (edge.routes.empty()) {
        // Route keys are node names then: any node may follow.
        if (edge.source == START_NODE) t.start_reaches_any = true;
        if (auto source = t.index.find(edge.source); source != t.index.end()) {
          t.reaches_any[source->second] = 1;
        }
      }
      for (const auto& route : edge.routes) add(edge.source, route.second);
    }
    for (std::size_t b = 0; b < g_.barriers.size(); ++b) {
      const BarrierJoin& barrier = g_.barriers[b];
      std::set<std::string> distinct(barrier.wait_for.begin(), barrier.wait_for.end());
      // needs counts distinct names; for example wait_for ["a", "a", "b"] needs 2, which matches
      // reach() counting each node once.
      t.needs.push_back(distinct.size());
      for (const std::string& name : distinct) {
        // A barrier waiting for a name that is no node never fires: it stays one short.
        if (auto node = t.index.find(name); node != t.index.end()) t.waited_by[node->second].push_back(b);
      }
      auto target = t.index.find(barrier.target);
      // A target that is no node is stored as -1, so the barrier can count arrivals but never
      // visits anything.
      t.then.push_back(target == t.index.end() ? -1 : static_cast<std::ptrdiff_t>(target->second));
    }
    return t;
  }

  // Nodes reachable from START_NODE without passing through node `blocked` (kNone: none).
  static Reach reach(const Topology& t, std::size_t blocked) {
    const std::size_t n = t.next.size();
    Reach r;
    r.seen.assign(n, 0);
    r.order.assign(n, n);
    // arrived[b] counts how many of barrier b's distinct nodes have been processed; each node is
    // pushed once, so it adds at most one.
    std::vector<std::size_t> arrived(t.needs.size(), 0);
    std::vector<std::size_t> todo;
    std::size_t reached = 0;
    bool all_visited = false;
    // Marks a node and stamps it with the next discovery number. The blocked node is never marked,
    // so nothing is reached through it.
    auto visit = [&](std::size_t node) {
      if (node == blocked || r.seen[node]) return;
      r.seen[node] = 1;
      r.order[node] = reached++;
      todo.push_back(node);
    };
    // Runs at most once per pass, however many routeless conditional edges are reached.
    auto visit_all = [&] {
      if (all_visited) return;
      all_visited = true;
      for (std::size_t node = 0; node < n; ++node) visit(node);
    };
    for (std::size_t node : t.entries) visit(node);
    if (t.start_reaches_any) visit_all();
    // A barrier that waits for nothing fires from the start.
    for (std::size_t b = 0; b < t.needs.size(); ++b) {
      if (t.needs[b] == 0 && t.then[b] >= 0) visit(static_cast<std::size_t>(t.then[b]));
    }
    // The stack processes nodes depth first, but order records discovery order, and that is all
    // the callers read.
    while (!todo.empty()) {
      const std::size_t from = todo.back();
      todo.pop_back();
      for (std::size_t to : t.next[from]) visit(to);
      if (t.reaches_any[from]) visit_all();
      for (std::size_t b : t.waited_by[from]) {
        // The barrier fires when its last distinct node is processed; with needs 2, the second
        // waited-for node taken off the stack visits the target.
        if (++arrived[b] == t.needs[b] && t.then[b] >= 0) visit(static_cast<std::size_t>(t.then[b]));
      }
    }
    return r;
  }

  void dead_barrier(const BarrierJoin& barrier, const Topology& t, const Reach& reachable,
                    std::map<std::size_t, Reach>& without) {
    // A target that is no node has already been reported as dangling.
    if (!is_node(barrier.target)) return;
    for (const std::string& name : barrier.wait_for) {
      if (!is_node(name)) return;  // reported as dangling
    }
    const auto waits_for = [&](const std::string& name) {
      return std::find(barrier.wait_for.begin(), barrier.wait_for.end(), name) !=
             barrier.wait_for.end();
    };
    // A barrier that waits for its own target can never fire, so this error takes the place of the
    // per-node checks below.
    if (waits_for(barrier.target)) {
      out_.push_back(make_diagnostic(
          Code::kDeadBarrier, member_path(barrier.path, "then"),
          "the barrier waits for '" + barrier.target + "' before it runs '" + barrier.target +
              "', so it can never fire; remove '" + barrier.target + "' from \"wait_for\"",
          barrier_json(barrier)));
      return;
    }
    const std::size_t target = t.index.at(barrier.target);
    auto reached_without_target = [&](std::size_t node) {
      // The first pass settles most cases: if the target is never reached, or the node was reached
      // before it, the node needs no path through the target. Otherwise a pass with the target
      // blocked decides; it runs once per target and is kept in `without`. For example, order 2
      // against a target at 5 answers true at once, while 6 against 5 needs the blocked pass.
      if (!reachable.seen[target] || reachable.order[node] < reachable.order[target]) return true;
      auto it = without.find(target);
      if (it == without.end()) it = without.emplace(target, reach(t, target)).first;
      return it->second.seen[node] != 0;
    };
    for (std::size_t i = 0; i < barrier.wait_for.size(); ++i) {
      const std::string& name = barrier.wait_for[i];
      const std::string path = index_path(member_path(barrier.path, "wait_for"), i);
      const std::size_t node = t.index.at(name);
      // An unreached waited-for node is only a warning, because a Command or Send may still run
      // it; a node reached only through the target is an error.
      if (!reachable.seen[node]) {
        out_.push_back(make_diagnostic(
            Code::kDeadBarrier, path,
            "the barrier before '" + barrier.target + "' waits for '" + name +
                "', which no edge or route reaches, so it never fires unless a Command or Send "
                "runs '" + name + "'",
            barrier_json(barrier), /*warning=*/true));
      } else if (!reached_without_target(node)) {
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

  // The largest size_t is never a node index, so reach(t, kNone) blocks no node.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Both members are references, so a Checks must not outlive the graph or the vector it was built
  // with.
  const CompiledGraph& g_;
  std::vector<Diagnostic>& out_;
  std::vector<std::string> names_;
};

void validate_into(const CompiledGraph& graph, std::vector<Diagnostic>& out) {
  // The compiler's diagnostics go first, so the report keeps them ahead of this graph's own
  // checks.
  out.insert(out.end(), graph.diagnostics.begin(), graph.diagnostics.end());
  Checks(graph, out).run();
  // Subgraphs are validated depth first in map order, each with its own Checks.
  for (const auto& entry : graph.subgraphs) validate_into(*entry.second, out);
}

}  // namespace

// Returns every diagnostic, warnings included, for the graph and all of its subgraphs.
ValidationReport GraphValidator::validate(const CompiledGraph& compiled) {
  ValidationReport report;
  validate_into(compiled, report.diagnostics);
  return report;
}

}  // namespace vantorel::graph
