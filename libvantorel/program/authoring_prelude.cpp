/*
 * Keeps the authoring prelude as JavaScript source in a raw string literal. Called once, its
 * function captures the builtins it uses, locks Error's stack-trace hooks, installs graph,
 * program, START and END as fixed globals, makes Math.random throw, and returns frozen collect,
 * invoke and settle. Each builder records a definition with its executable refs and call sites;
 * seal() stores it as JSON text and returns a frozen token that run commands recognise through a
 * WeakSet. invoke() enables run commands while main runs; if main yields a thenable they stay
 * enabled until settle().
 */
#include "authoring_prelude.hpp"

namespace vantorel::program::detail {

namespace {

// Everything the prelude uses of the language is captured before the program runs, so a
// program that replaces globals or prototypes cannot change how its graphs are recorded: records
// are built with own data properties only (never by assignment, which a setter on a prototype
// could take) and written out from those alone (JSON.stringify would call toJSON methods). The
// stack-trace hooks are fixed before the program runs, so no frame's function (the host's
// command function, the prelude's own) reaches the program. The compiler re-checks everything
// recorded, so tampering can only produce a refused program.
//
// What the program is charged: each vocabulary function is wrapped with quiet(), so a call costs
// the program one operation and the prelude's own work none; every read of the program's data
// goes through billed(), so the program code it runs (getters, toJSON methods, proxy traps) and
// the elements a builtin walks count as the program's own.
constexpr std::string_view kPrelude = R"JS((function (sourceId, host, quiet, billed) {
"use strict";
const G = globalThis;
const freeze = Object.freeze, defineProperty = Object.defineProperty, keys = Object.keys;
const ownDescriptor = Object.getOwnPropertyDescriptor;
const isArray = Array.isArray, stringify = JSON.stringify, parse = JSON.parse;
const ErrorCtor = Error, TypeErrorCtor = TypeError;
const PromiseCtor = Promise, resolvePromise = Promise.resolve;
const call = Function.prototype.call;
const indexOf = call.bind(String.prototype.indexOf), slice = call.bind(String.prototype.slice);
const charCodeAt = call.bind(String.prototype.charCodeAt);
const join = call.bind(Array.prototype.join);
const hasOwn = call.bind(Object.prototype.hasOwnProperty);
const WeakSetCtor = WeakSet, sealedHas = call.bind(WeakSet.prototype.has);
const sealedAdd = call.bind(WeakSet.prototype.add);
const stackOf = call.bind(ownDescriptor(ErrorCtor.prototype, "stack").get);
const START = "__start__", END = "__end__";
const marker = sourceId + ":";
const graphs = [], entries = [];
// The sealed graphs the prelude made: frozen data, read without running any program code.
const sealedGraphs = new WeakSetCtor();
let main = null, running = false;

// Error.prepareStackTrace would hand the program each frame's function; Error.stackTraceLimit
// would run the program's valueOf inside every error the engine raises.
defineProperty(ErrorCtor, "prepareStackTrace", { value: undefined, writable: false,
                                                 enumerable: false, configurable: false });
defineProperty(ErrorCtor, "stackTraceLimit", { value: ErrorCtor.stackTraceLimit, writable: false,
                                               enumerable: false, configurable: false });

function site() {
  const stack = stackOf(new ErrorCtor());
  if (typeof stack !== "string") return "";
  const at = indexOf(stack, marker);
  if (at < 0) return "";
  let end = indexOf(stack, "\n", at);
  if (end < 0) end = stack.length;
  const rest = slice(stack, at + marker.length, end);
  const close = indexOf(rest, ")");
  return close < 0 ? rest : slice(rest, 0, close) + slice(rest, close + 1);
}
const read = (object, key) => object[key];
const describe = (value) => "" + value;
// A member of the program's data, read as the program would read it.
function field(object, key) { return billed(read, undefined, object, key); }
function put(object, key, value) {
  // Keys such as "__proto__" must become members, not change the object's prototype.
  defineProperty(object, key, { value: value, writable: true, enumerable: true, configurable: true });
}
function push(array, value) { put(array, array.length, value); }
// The value of an own data property; undefined for anything else.
function own(object, key) {
  const descriptor = ownDescriptor(object, key);
  return descriptor !== undefined && hasOwn(descriptor, "value") ? descriptor.value : undefined;
}
// JSON text of data the prelude recorded, read from own data properties alone.
function encode(value) {
  if (value === null || typeof value !== "object") {
    const text = stringify(value);  // a primitive: no toJSON is consulted
    return text === undefined ? "null" : text;
  }
  const parts = [];
  if (isArray(value)) {
    for (let i = 0; i < value.length; i++) push(parts, encode(own(value, i)));
    return "[" + join(parts, ",") + "]";
  }
  const names = keys(value);
  for (let i = 0; i < names.length; i++) {
    const item = own(value, names[i]);
    if (item !== undefined) push(parts, stringify(names[i]) + ":" + encode(item));
  }
  return "{" + join(parts, ",") + "}";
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
  try { text = billed(stringify, undefined, value); } catch (e) {
    fail(what + " is not JSON data: " + billed(describe, undefined, e));
  }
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
    const out = { name: checkName(field(value, "name"), what + ".name") };
    const version = field(value, "version"), digest = field(value, "digest");
    if (version !== undefined) put(out, "version", checkName(version, what + ".version"));
    if (digest !== undefined) put(out, "digest", checkName(digest, what + ".digest"));
    return out;
  }
  return fail(what + " must be a name, \"name@version\" or {name, version, digest}");
}
// ".name" for an identifier, ["name"] otherwise; the compiler writes paths the same way.
function jsonKey(name) {
  let identifier = name.length > 0;
  for (let i = 0; identifier && i < name.length; i++) {
    const c = charCodeAt(name, i);
    identifier = c === 95 || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) ||
                 (i > 0 && c >= 48 && c <= 57);
  }
  return identifier ? "." + name : "[" + stringify(name) + "]";
}

function graph(name) {
  checkName(name, "graph(name): name");
  const definition = { schema_version: 1, name: name, channels: {}, nodes: {}, edges: [],
                       conditional_edges: [] };
  const refs = [], sites = {};
  const opened = site();
  let sealed = false;
  const open = () => { if (sealed) fail("graph '" + name + "' is already sealed; build a new graph()"); };
  const builder = freeze({
    channel: quiet(function channel(channelName, options) {
      open();
      checkName(channelName, "channel(name): name");
      const channel = {};
      const path = "$.channels" + jsonKey(channelName);
      const at = site();
      put(sites, path, at);
      if (options !== undefined) {
        if (options === null || typeof options !== "object") fail("channel options must be an object");
        const reducer = field(options, "reducer"), initial = field(options, "default");
        if (reducer !== undefined) {
          const r = ref(reducer, "channel reducer");
          put(channel, "reducer", r.name);
          push(refs, { kind: "reducer", ref: r, path: path + ".reducer", site: at });
        }
        if (initial !== undefined) put(channel, "default", plain(initial, "channel default"));
      }
      put(definition.channels, channelName, channel);
      return builder;
    }),
    node: quiet(function node(nodeName, type, config) {
      open();
      checkName(nodeName, "node(name, type): name");
      const path = "$.nodes" + jsonKey(nodeName);
      const at = site();
      put(sites, path, at);
      const r = ref(type, "node type");
      const node = { type: r.name };
      if (config !== undefined) put(node, "config", plain(config, "node config"));
      put(definition.nodes, nodeName, node);
      push(refs, { kind: "node", ref: r, path: path + ".type", site: at });
      return builder;
    }),
    edge: quiet(function edge(from, to) {
      open();
      const path = "$.edges[" + definition.edges.length + "]";
      put(sites, path, site());
      push(definition.edges, { from: checkName(from, "edge(from, to): from"),
                               to: checkName(to, "edge(from, to): to") });
      return builder;
    }),
    conditionalEdge: quiet(function conditionalEdge(from, condition, routes, options) {
      open();
      const path = "$.conditional_edges[" + definition.conditional_edges.length + "]";
      const at = site();
      put(sites, path, at);
      const r = ref(condition, "condition");
      const edge = { from: checkName(from, "conditionalEdge(from, condition): from"), condition: r.name };
      if (routes !== undefined && routes !== null) {
        if (typeof routes !== "object" || isArray(routes)) fail("routes must be an object: route key -> node");
        const table = {};
        const routeKeys = billed(keys, undefined, routes);
        for (let i = 0; i < routeKeys.length; i++) {
          put(table, routeKeys[i], checkName(field(routes, routeKeys[i]), "route target"));
        }
        put(edge, "routes", table);
      }
      if (options !== undefined) put(edge, "options", plain(options, "condition options"));
      push(definition.conditional_edges, edge);
      push(refs, { kind: "condition", ref: r, path: path + ".condition", site: at });
      return builder;
    }),
    seal: quiet(function seal() {
      open();
      sealed = true;
      const at = site();
      const index = graphs.length;
      put(graphs, index, encode({ name: name, site: at, opened: opened,
                                  definition: definition, refs: refs, sites: sites }));
      const made = freeze({ kind: "sealed-graph", name: name, dynamic: running, index: index });
      sealedAdd(sealedGraphs, made);
      return made;
    }),
  });
  return builder;
}

function program(entry) {
  if (typeof entry !== "function") fail("program(main) needs a function main(input, run)");
  push(entries, site());
  if (main === null) main = entry;
}

// The run commands. Each hands its arguments to the host as JSON and returns the host's JSON
// answer; graphs are named by the prelude's own records, never by objects the program made.
function graphArgument(sealed) {
  if (sealed === null || typeof sealed !== "object") {
    fail("expected a sealed graph (the result of graph(...).seal())");
  }
  const get = sealedHas(sealedGraphs, sealed) ? read : field;
  if (get(sealed, "kind") !== "sealed-graph") {
    fail("expected a sealed graph (the result of graph(...).seal())");
  }
  if (get(sealed, "dynamic") === true) {
    // Only the prelude's own records: an index the program made up names none of them.
    const index = get(sealed, "index");
    const record = typeof index === "number" ? own(graphs, index) : undefined;
    if (typeof record !== "string") fail("unknown sealed graph");
    return { name: get(sealed, "name"), record: parse(record) };
  }
  return { name: checkName(get(sealed, "name"), "sealed graph name") };
}
function command(name, args) {
  if (!running) fail("run." + name + " is available only while main runs");
  // The host reads the arguments as the program's data.
  return billed(host, undefined, name, args);
}
// Arguments the host reads as JSON data at once: that reading is their copy, so they need no
// copy of their own, only the checks plain() makes of a top-level value.
function data(value, what) {
  if (value === undefined || value === null) return {};
  if (typeof value === "function" || typeof value === "symbol") fail(what + " is not JSON data");
  return value;
}
const run = freeze({
  graph: quiet(function graph(sealed, channels, options) {
    return command("graph", { graph: graphArgument(sealed), channels: data(channels, "channels"),
                              options: data(options, "options") });
  }),
  parallel: quiet(function parallel(list) {
    if (!isArray(list)) fail("run.parallel([[sealed, channels], ...]) needs an array");
    const runs = [];
    const length = field(list, "length");
    for (let i = 0; i < length; i++) {
      const item = field(list, i);
      if (!isArray(item)) fail("run.parallel items are [sealed, channels] pairs");
      push(runs, { graph: graphArgument(field(item, 0)),
                   channels: data(field(item, 1), "channels") });
    }
    return command("parallel", { runs: runs });
  }),
  interrupt: quiet(function interrupt(payload, options) {
    const id = options !== undefined && options !== null ? field(options, "id") : undefined;
    return command("interrupt", { payload: plain(payload, "interrupt payload"),
                                  id: checkName(id, "run.interrupt(payload, {id}): id") });
  }),
  child: quiet(function child(versionId, input, options) {
    return command("child", { version: checkName(versionId, "run.child(version, input): version"),
                              input: plain(input, "child input"),
                              budget: options !== undefined && options !== null
                                ? plain(field(options, "budget"), "child budget") : undefined });
  }),
});
// Returns main's output as JSON text or, when main is async or returns another promise or
// thenable, a promise of it: the host then runs the queued jobs until that settles, with the run
// commands still available, and hands the outcome to settle().
function invoke(inputText) {
  if (main === null) fail("the program has no entry point; call program(main)");
  let output, pending = false;
  running = true;
  try {
    output = billed(main, undefined, parse(inputText), run);
    if (output !== null && (typeof output === "object" || typeof output === "function") &&
        typeof field(output, "then") === "function") {
      output = billed(resolvePromise, PromiseCtor, output);
      pending = true;
    }
  } finally {
    // Nothing the program runs later (its output's toJSON, an error's toString) gets commands.
    if (!pending) running = false;
  }
  return pending ? output : outputText(output);
}
function settle(fulfilled, value) {
  running = false;
  if (!fulfilled) throw value;
  return outputText(value);
}
function outputText(output) {
  const text = billed(stringify, undefined, output === undefined ? null : output);
  return text === undefined ? "null" : text;
}

const api = { graph: freeze(quiet(graph)), program: freeze(quiet(program)), START: START,
              END: END };
const names = keys(api);
for (let i = 0; i < names.length; i++) {
  defineProperty(G, names[i], { value: api[names[i]], writable: false, enumerable: false,
                                configurable: false });
}
defineProperty(Math, "random", { value: quiet(function random() {
  fail("Math.random is not available to programs: runs must replay deterministically; pass " +
       "random values in the input");
}), writable: false, configurable: false });
return freeze({
  collect: function collect() {
    return "{\"graphs\":[" + join(graphs, ",") + "],\"entries\":" + encode(entries) + "}";
  },
  invoke: invoke,
  settle: settle,
});
}))JS";

}  // namespace

// Returns a view of the literal, which has static storage, so the view stays valid for the whole
// process and no copy is made. The text is a parenthesized function expression, so evaluating it
// only yields the function; the caller must then call it with the source id, the host command
// function, quiet and billed, and only then evaluate the program, since the globals exist only
// after that call. Call sites come from site(): with source id "p.js", the stack line "at main
// (p.js:12:5)" gives "12:5", and a stack with no such line gives "".
std::string_view authoring_prelude() { return kPrelude; }

}  // namespace vantorel::program::detail
