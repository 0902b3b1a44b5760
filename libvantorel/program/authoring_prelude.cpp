#include "authoring_prelude.hpp"

namespace vantorel::program::detail {

namespace {

// Everything the prelude uses of the language is captured before the program runs, so a
// program that replaces globals or prototypes cannot change how its graphs are recorded. The
// compiler re-checks everything recorded, so tampering can only produce a refused program.
constexpr std::string_view kPrelude = R"JS((function (sourceId, host) {
"use strict";
const G = globalThis;
const freeze = Object.freeze, defineProperty = Object.defineProperty, keys = Object.keys;
const isArray = Array.isArray, stringify = JSON.stringify, parse = JSON.parse;
const ErrorCtor = Error, TypeErrorCtor = TypeError;
const call = Function.prototype.call;
const split = call.bind(String.prototype.split), indexOf = call.bind(String.prototype.indexOf);
const slice = call.bind(String.prototype.slice), replace = call.bind(String.prototype.replace);
const join = call.bind(Array.prototype.join), test = call.bind(RegExp.prototype.test);
const StringCtor = String;
const START = "__start__", END = "__end__";
const marker = sourceId + ":";
const graphs = [], entries = [];
let main = null, running = false;

function site() {
  const lines = split(StringCtor(new ErrorCtor().stack), "\n");
  for (let i = 0; i < lines.length; i++) {
    const at = indexOf(lines[i], marker);
    if (at >= 0) return replace(slice(lines[i], at + marker.length), ")", "");
  }
  return "";
}
function put(object, key, value) {
  // Keys such as "__proto__" must become members, not change the object's prototype.
  defineProperty(object, key, { value: value, writable: true, enumerable: true, configurable: true });
}
function fail(message) { throw new TypeErrorCtor(message); }
function checkName(value, what) {
  if (typeof value !== "string" || value.length === 0) fail(what + " must be a non-empty string");
  return value;
}
function plain(value, what) {
  // A deep copy through JSON: configs and defaults are data, never functions or host objects.
  if (value === undefined) return undefined;
  let text;
  try { text = stringify(value); } catch (e) { fail(what + " is not JSON data: " + e); }
  if (text === undefined) fail(what + " is not JSON data");
  return parse(text);
}
function ref(value, what) {
  // "name", "name@version" or {name, version, digest}
  if (typeof value === "string") {
    const at = indexOf(value, "@");
    if (at > 0) return { name: slice(value, 0, at), version: slice(value, at + 1) };
    return { name: checkName(value, what) };
  }
  if (value !== null && typeof value === "object") {
    const out = { name: checkName(value.name, what + ".name") };
    if (value.version !== undefined) out.version = checkName(value.version, what + ".version");
    if (value.digest !== undefined) out.digest = checkName(value.digest, what + ".digest");
    return out;
  }
  return fail(what + " must be a name, \"name@version\" or {name, version, digest}");
}
function jsonKey(name) {
  return test(/^[A-Za-z_][A-Za-z0-9_]*$/, name) ? "." + name : "[" + stringify(name) + "]";
}

function graph(name) {
  checkName(name, "graph(name): name");
  const definition = { schema_version: 1, name: name, channels: {}, nodes: {}, edges: [],
                       conditional_edges: [] };
  const refs = [], sites = {};
  const opened = site();
  let sealed = false;
  const open = () => { if (sealed) fail("graph '" + name + "' is already sealed; build a new graph()"); };
  const builder = {
    channel(channelName, options) {
      open();
      checkName(channelName, "channel(name): name");
      const channel = {};
      const path = "$.channels" + jsonKey(channelName);
      put(sites, path, site());
      if (options !== undefined) {
        if (options === null || typeof options !== "object") fail("channel options must be an object");
        if (options.reducer !== undefined) {
          const r = ref(options.reducer, "channel reducer");
          channel.reducer = r.name;
          refs[refs.length] = { kind: "reducer", ref: r, path: path + ".reducer", site: sites[path] };
        }
        if (options.default !== undefined) channel.default = plain(options.default, "channel default");
      }
      put(definition.channels, channelName, channel);
      return builder;
    },
    node(nodeName, type, config) {
      open();
      checkName(nodeName, "node(name, type): name");
      const path = "$.nodes" + jsonKey(nodeName);
      put(sites, path, site());
      const r = ref(type, "node type");
      const node = { type: r.name };
      if (config !== undefined) node.config = plain(config, "node config");
      put(definition.nodes, nodeName, node);
      refs[refs.length] = { kind: "node", ref: r, path: path + ".type", site: sites[path] };
      return builder;
    },
    edge(from, to) {
      open();
      const path = "$.edges[" + definition.edges.length + "]";
      put(sites, path, site());
      definition.edges[definition.edges.length] =
        { from: checkName(from, "edge(from, to): from"), to: checkName(to, "edge(from, to): to") };
      return builder;
    },
    conditionalEdge(from, condition, routes, options) {
      open();
      const path = "$.conditional_edges[" + definition.conditional_edges.length + "]";
      put(sites, path, site());
      const r = ref(condition, "condition");
      const edge = { from: checkName(from, "conditionalEdge(from, condition): from"), condition: r.name };
      if (routes !== undefined && routes !== null) {
        if (typeof routes !== "object" || isArray(routes)) fail("routes must be an object: route key -> node");
        edge.routes = {};
        const routeKeys = keys(routes);
        for (let i = 0; i < routeKeys.length; i++) {
          put(edge.routes, routeKeys[i], checkName(routes[routeKeys[i]], "route target"));
        }
      }
      if (options !== undefined) edge.options = plain(options, "condition options");
      definition.conditional_edges[definition.conditional_edges.length] = edge;
      refs[refs.length] = { kind: "condition", ref: r, path: path + ".condition", site: sites[path] };
      return builder;
    },
    seal() {
      open();
      sealed = true;
      const at = site();
      const index = graphs.length;
      graphs[index] = stringify({ name: name, site: at, opened: opened,
                                  definition: definition, refs: refs, sites: sites });
      return freeze({ kind: "sealed-graph", name: name, dynamic: running, index: index });
    },
  };
  return freeze(builder);
}

function program(entry) {
  if (typeof entry !== "function") fail("program(main) needs a function main(input, run)");
  entries[entries.length] = site();
  if (main === null) main = entry;
}

// The run commands. Each hands its arguments to the host as JSON and returns the host's JSON
// answer; graphs are named by the prelude's own records, never by objects the program made.
function graphArgument(sealed) {
  if (sealed === null || typeof sealed !== "object" || sealed.kind !== "sealed-graph") {
    fail("expected a sealed graph (the result of graph(...).seal())");
  }
  if (sealed.dynamic === true) {
    const record = graphs[sealed.index];
    if (typeof record !== "string") fail("unknown sealed graph");
    return { name: sealed.name, record: parse(record) };
  }
  return { name: checkName(sealed.name, "sealed graph name") };
}
function command(name, args) {
  if (!running) fail("run." + name + " is available only while main runs");
  return host(name, args);
}
// Arguments the host reads as JSON data at once: that reading is their copy, so they need no
// copy of their own, only the checks plain() makes of a top-level value.
function data(value, what) {
  if (value === undefined || value === null) return {};
  if (typeof value === "function" || typeof value === "symbol") fail(what + " is not JSON data");
  return value;
}
const run = freeze({
  graph(sealed, channels, options) {
    return command("graph", { graph: graphArgument(sealed), channels: data(channels, "channels"),
                              options: data(options, "options") });
  },
  parallel(list) {
    if (!isArray(list)) fail("run.parallel([[sealed, channels], ...]) needs an array");
    const runs = [];
    for (let i = 0; i < list.length; i++) {
      const item = list[i];
      if (!isArray(item)) fail("run.parallel items are [sealed, channels] pairs");
      runs[i] = { graph: graphArgument(item[0]), channels: data(item[1], "channels") };
    }
    return command("parallel", { runs: runs });
  },
  interrupt(payload, options) {
    const id = options !== undefined && options !== null ? options.id : undefined;
    return command("interrupt", { payload: plain(payload, "interrupt payload"),
                                  id: checkName(id, "run.interrupt(payload, {id}): id") });
  },
  child(versionId, input, options) {
    return command("child", { version: checkName(versionId, "run.child(version, input): version"),
                              input: plain(input, "child input"),
                              budget: options !== undefined && options !== null
                                ? plain(options.budget, "child budget") : undefined });
  },
});
function invoke(inputText) {
  if (main === null) fail("the program has no entry point; call program(main)");
  running = true;
  const output = main(parse(inputText), run);
  const text = stringify(output === undefined ? null : output);
  return text === undefined ? "null" : text;
}

const api = { graph: freeze(graph), program: freeze(program), START: START, END: END };
const names = keys(api);
for (let i = 0; i < names.length; i++) {
  defineProperty(G, names[i], { value: api[names[i]], writable: false, enumerable: false,
                                configurable: false });
}
defineProperty(Math, "random", { value: function random() {
  fail("Math.random is not available to programs: runs must replay deterministically; pass " +
       "random values in the input");
}, writable: false, configurable: false });
return freeze({
  collect: function collect() {
    return "{\"graphs\":[" + join(graphs, ",") + "],\"entries\":" + stringify(entries) + "}";
  },
  invoke: invoke,
});
}))JS";

}  // namespace

std::string_view authoring_prelude() { return kPrelude; }

}  // namespace vantorel::program::detail
