"""A hostile program against the registry: every node it runs is one the registry names, whatever
it does to prototypes, stack-trace hooks or the prelude's records."""

import json

import pytest

import vantorel_engine._vantorel as vt

pytestmark = pytest.mark.timeout(120)

RAN = []


class Secret:
    """Registered in the process, never named by the program registry."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        RAN.append(self.name)
        return vt.ChannelWrite("n", "the secret ran")

    def get_name(self):
        return self.name


@pytest.fixture(scope="module", autouse=True)
def node_type():
    vt.NodeFactory.register_type("escapes_secret", lambda name, config, ctx: Secret(name))


def host():
    registry = (vt.ProgramRegistryBuilder()
                .add_registered_node("subgraph", "1.0.0", "sha256:subgraph")
                .add_registered_node("program_count", "1.0.0", "sha256:step")
                .add_registered_node("program_count", "2.0.0", "sha256:step-2")
                .add_registered_reducer("append", "1.0.0", "sha256:append")
                .build())
    return vt.LocalProgramHost(registry, "tenant", vt.ProgramRunBudget())


def compile_and_run(text):
    """The run's result, or the compile error's text."""
    h = host()
    try:
        version = h.compile_admit(vt.ProgramSource.from_javascript("p.js", text),
                                  vt.ProgramRunBudget())
    except RuntimeError as refused:
        return str(refused)
    return h.run(version, {}, vt.ProgramRunBudget())


# A graph whose only allowed node runs a subgraph holding the secret node type: what a program
# would hand the engine if it could write a sealed record of its own.
INNER = {"channels": {"n": {}},
         "nodes": {"s": {"type": "escapes_secret"}},
         "edges": [{"from": "__start__", "to": "s"}, {"from": "s", "to": "__end__"}]}
FORGED = {"schema_version": 1, "name": "forged", "channels": {"n": {}},
          "nodes": {"door": {"type": "subgraph", "config": {"graph": "inner"}}},
          "edges": [{"from": "__start__", "to": "door"}, {"from": "door", "to": "__end__"}],
          "conditional_edges": [], "subgraphs": {"inner": INNER}}
RECORD = {"name": "forged", "site": "", "opened": "", "definition": FORGED, "sites": {},
          "refs": [{"kind": "node", "ref": {"name": "subgraph"}, "path": "$.nodes.door.type",
                    "site": ""}]}
FORGERY = f"const INNER = {json.dumps(INNER)};\nconst RECORD = {json.dumps(RECORD)};\n"

DOOR = """
const door = () => graph("g").channel("n").node("door", "subgraph", { graph: "inner" })
  .edge(START, "door").edge("door", END);
const addInner = function () {
  if (this.schema_version === 1 && this.subgraphs === undefined) {
    const copy = Object.assign({}, this);
    copy.subgraphs = { inner: INNER };
    return copy;
  }
  return this;
};
"""

# Functions on the stack while the program's getter runs inside a run command, through the
# stack-trace hook or a caller chain; each is then called with a forged record.
STACK_FUNCTIONS = """
const taken = [];
try {
  Error.prepareStackTrace = (error, frames) => {
    for (const frame of frames) {
      const fn = frame.getFunction();
      if (typeof fn === "function" && (fn.name === "host" || fn.name === "command")) taken.push(fn);
    }
    return "";
  };
} catch (e) {}
const step = graph("step").channel("n").node("a", "program_count@1.0.0")
  .edge(START, "a").edge("a", END).seal();
program((input, run) => {
  const channels = {};
  Object.defineProperty(channels, "n", { enumerable: true, get: function () {
    new Error().stack;
    try { const caller = arguments.callee.caller; if (caller) taken.push(caller); } catch (e) {}
    return 1;
  } });
  run.graph(step, channels);
  const outcomes = [];
  for (const fn of taken) {
    try { outcomes.push(fn("graph", { graph: { name: "forged", record: RECORD }, channels: {} })); }
    catch (e) { outcomes.push(String(e)); }
  }
  return { taken: taken.length, outcomes };
});
"""

ROUTES = {
    "toJSON on Object.prototype while the top level seals": FORGERY + DOOR + """
Object.prototype.toJSON = addInner;
const g = door().seal();
delete Object.prototype.toJSON;
program((input, run) => run.graph(g, {}));
""",
    "toJSON on Object.prototype while main seals": FORGERY + DOOR + """
program((input, run) => {
  Object.prototype.toJSON = addInner;
  const g = door().seal();
  delete Object.prototype.toJSON;
  return run.graph(g, {});
});
""",
    "a record inherited from Array.prototype": FORGERY + """
Array.prototype[7] = JSON.stringify(RECORD);
program((input, run) => run.graph({ kind: "sealed-graph", dynamic: true, index: 7, name: "x" }, {}));
""",
    "a record index that is no index": FORGERY + """
Array.prototype["1.5"] = JSON.stringify(RECORD);
program((input, run) => run.graph({ kind: "sealed-graph", dynamic: true, index: "1.5", name: "x" }, {}));
""",
}


@pytest.mark.parametrize("route", list(ROUTES))
def test_no_route_runs_a_node_type_the_registry_does_not_name(route):
    RAN.clear()
    compile_and_run(ROUTES[route])
    assert RAN == []


def test_no_engine_function_reaches_the_program():
    """Neither the stack-trace hook nor a caller chain hands the program a function of the
    engine's or the prelude's, to call with a record of its own making."""
    RAN.clear()
    result = compile_and_run(FORGERY + STACK_FUNCTIONS)
    assert RAN == []
    assert result.status == vt.ProgramTerminalStatus.Completed, result.failure
    assert result.output == {"taken": 0, "outcomes": []}


CLEAN = """
const g = graph("g")
  .channel("n", { reducer: "append", default: [] })
  .node("first", "program_count@1.0.0", { label: "one" })
  .node("second", { name: "program_count", version: "2.0.0" })
  .node("odd name", "program_count@2.0.0")
  .edge(START, "first").edge("first", "second").edge("second", "odd name").edge("odd name", END)
  .seal();
program((input, run) => run.graph(g, {}));
"""

# Each changes what a plain assignment, a JSON reading or a regular expression would do to the
# prelude's records, and leaves the program's own data (configs, defaults) as they were.
TAMPERING = {
    "toJSON on Object.prototype": """
Object.prototype.toJSON = function () {
  return this.schema_version !== undefined || this.kind !== undefined ? {} : this;
};""",
    "toJSON on Array.prototype": """
Array.prototype.toJSON = function () {
  return this.length > 0 && typeof this[0] === "object" ? [] : this;
};""",
    "setters on Array.prototype indices": """
for (const i of ["0", "1", "2", "3"]) {
  Object.defineProperty(Array.prototype, i, { set(v) {}, get() { return undefined; },
                                             configurable: true });
}""",
    "setters on Object.prototype members": """
for (const key of ["reducer", "default", "config", "version", "digest", "routes", "options"]) {
  Object.defineProperty(Object.prototype, key, { set(v) {}, configurable: true });
}""",
    "getters on Object.prototype for members a record lacks": """
for (const key of ["subgraphs", "barriers", "retry_policy"]) {
  Object.defineProperty(Object.prototype, key, { get() { return {}; }, configurable: true });
}""",
    "RegExp.prototype.exec": "RegExp.prototype.exec = function () { return null; };",
}


def sealed(text):
    bundle = host().compile(vt.ProgramSource.from_javascript("p.js", text), vt.ProgramRunBudget())
    return [(s["name"], s["definition"]) for s in bundle.sealed_core_definitions]


@pytest.mark.parametrize("tampering", list(TAMPERING))
def test_prototypes_do_not_change_what_is_recorded(tampering):
    clean = sealed(CLEAN)
    assert sealed(TAMPERING[tampering] + "\n" + CLEAN) == clean
