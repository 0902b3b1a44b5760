import copy
import gc

import pytest

import vantorel_engine._vantorel as vt
from topology_examples import BASE


def changed(change):
    definition = copy.deepcopy(BASE)
    change(definition)
    return definition


def put(path, value):
    def change(d):
        target = d
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


def drop(*path):
    def change(d):
        target = d
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]
    return change


def add_edge(edge):
    return lambda d: d["edges"].append(edge)


CASES = [
    # (id, definition, code, severity, path)
    ("not-an-object", [1], "E1", "error", "$"),
    ("no-nodes", changed(drop("nodes")), "E1", "error", "$"),
    ("nodes-as-list", changed(put(["nodes"], [{"name": "a", "type": "echo"}])), "E1", "error", "$.nodes"),
    ("no-node-at-all", changed(put(["nodes"], {})), "E1", "error", "$.nodes"),
    ("node-without-type", changed(put(["nodes", "done"], {})), "E1", "error", "$.nodes.done"),
    ("type-not-text", changed(put(["nodes", "done", "type"], 3)), "E1", "error", "$.nodes.done.type"),
    ("config-not-object", changed(put(["nodes", "done", "config"], [])), "E1", "error", "$.nodes.done.config"),
    ("edges-not-list", changed(put(["edges"], {})), "E1", "error", "$.edges"),
    ("edge-pair", changed(add_edge(["agent", "done"])), "E1", "error", "$.edges[3]"),
    ("channel-as-text", changed(put(["channels", "route"], "overwrite")), "E1", "error", "$.channels.route"),
    ("negative-retries", changed(put(["retry_policy"], {"max_retries": -1})), "E1", "error",
     "$.retry_policy.max_retries"),
    ("nan-backoff", changed(put(["retry_policy"], {"backoff_multiplier": float("nan")})), "E1",
     "error", "$.retry_policy.backoff_multiplier"),
    ("barrier-twice", changed(put(["barriers"], [{"wait_for": ["agent", "agent"], "then": "done"}])),
     "E1", "error", "$.barriers[0].wait_for[1]"),
    ("legacy-entry-point", changed(put(["entry_point"], "agent")), "E2", "error", "$.entry_point"),
    ("unknown-node-field", changed(put(["nodes", "done", "params"], {})), "E2", "error",
     "$.nodes.done.params"),
    ("unknown-edge-field", changed(add_edge({"from": "agent", "to": "done", "when": "x"})), "E2",
     "error", "$.edges[3].when"),
    ("dangling-target", changed(add_edge({"from": "agent", "to": "nowhere"})), "E3", "error",
     "$.edges[3].to"),
    ("dangling-source", changed(add_edge({"from": "ghost", "to": "agent"})), "E3", "error",
     "$.edges[3].from"),
    ("edge-leaves-end", changed(add_edge({"from": "__end__", "to": "agent"})), "E3", "error",
     "$.edges[3].from"),
    ("edge-enters-start", changed(add_edge({"from": "agent", "to": "__start__"})), "E3", "error",
     "$.edges[3].to"),
    ("dangling-route", changed(put(["conditional_edges", 0, "routes", "false"], "gone")), "E3", "error",
     "$.conditional_edges[0].routes.false"),
    ("dangling-barrier", changed(put(["barriers"], [{"wait_for": ["agent", "gone"], "then": "done"}])),
     "E3", "error", "$.barriers[0].wait_for[1]"),
    ("unknown-type", changed(put(["nodes", "done", "type"], "no_such_type")), "E4", "error",
     "$.nodes.done.type"),
    ("config-wrong-type", changed(put(["nodes", "agent", "config", "temperature"], "hot")), "E5", "error",
     "$.nodes.agent.config.temperature"),
    ("config-typo", changed(put(["nodes", "agent", "config", "modle"], "m")), "E5", "error",
     "$.nodes.agent.config.modle"),
    ("config-missing-required", changed(put(["nodes", "done"], {"type": "intent_classifier"})), "E5",
     "error", "$.nodes.done.config"),
    ("unknown-reducer", changed(put(["channels", "messages", "reducer"], "concat")), "E6", "error",
     "$.channels.messages.reducer"),
    ("unknown-condition", changed(put(["conditional_edges", 0, "condition"], "is_done")), "E7", "error",
     "$.conditional_edges[0].condition"),
    ("unreachable", changed(put(["nodes", "orphan"], {"type": "echo"})), "E8", "warning",
     "$.nodes.orphan"),
    ("barrier-waits-for-target", changed(put(["barriers"], [{"wait_for": ["agent", "done"], "then": "done"}])),
     "E9", "error", "$.barriers[0].then"),
    ("barrier-behind-target", changed(lambda d: (
        d["nodes"].update({"after": {"type": "echo"}}),
        d["edges"].append({"from": "done", "to": "after"}),
        d.update(barriers=[{"wait_for": ["agent", "after"], "then": "done"}]))),
     "E9", "error", "$.barriers[0].wait_for[1]"),
    ("barrier-never-complete", changed(lambda d: (
        d["nodes"].update({"lonely": {"type": "echo"}}),
        d.update(barriers=[{"wait_for": ["agent", "lonely"], "then": "done"}]))),
     "E9", "warning", "$.barriers[0].wait_for[1]"),
    ("no-entry", changed(lambda d: d["edges"].pop(0)), "E10", "error", "$.edges"),
    ("reserved-name", changed(put(["nodes", "__end__"], {"type": "echo"})), "E11", "error",
     "$.nodes.__end__"),
    ("reserved-channel", changed(put(["channels", "_vantorel"], {})), "E11", "error",
     "$.channels._vantorel"),
    ("path-separator-in-name", changed(put(["nodes", "review/ask"], {"type": "echo"})), "E11",
     "error", '$.nodes["review/ask"]'),
    ("reserved-output-channel", changed(put(["nodes", "agent", "config", "output_channel"], "_vantorel")),
     "E11", "error", "$.nodes.agent.config.output_channel"),
    ("newer-version", changed(put(["schema_version"], 2)), "E12", "error", "$.schema_version"),
    ("legacy-version", changed(put(["schema_version"], 0)), "E12", "error", "$.schema_version"),
    ("missing-subgraph", changed(put(["nodes", "done"], {"type": "subgraph", "config": {"graph": "inner"}})),
     "E13", "error", "$.nodes.done.config.graph"),
    ("error-inside-subgraph", changed(lambda d: d.update(
        subgraphs={"inner": {"nodes": {"x": {"type": "echo"}},
                             "edges": [{"from": "__start__", "to": "y"}]}},
        nodes={**d["nodes"], "done": {"type": "subgraph", "config": {"graph": "inner"}}})),
     "E3", "error", "$.subgraphs.inner.edges[0].to"),
]


@pytest.mark.parametrize("definition, code, severity, path", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_each_fault_has_its_code_and_path(definition, code, severity, path):
    report = vt.validate(definition)
    found = [(d.code, d.severity, d.path) for d in report.diagnostics]
    assert (code, severity, path) in found, report.summary()
    diagnostic = next(d for d in report.diagnostics if (d.code, d.path) == (code, path))
    assert diagnostic.message and diagnostic.path in report.summary()
    assert bool(report) == (not any(d.severity == "error" for d in report.diagnostics))


def test_messages_say_how_to_fix():
    report = vt.validate(CASES[[c[0] for c in CASES].index("dangling-target")][1])
    (error,) = report.errors()
    assert "'nowhere'" in error.message and "'agent'" in error.message
    assert error.witness == {"from": "agent", "to": "nowhere"}
    report = vt.validate(changed(put(["nodes", "done", "type"], "no_such_type")))
    assert "register_type" in report.errors()[0].message


def test_clean_definition(base):
    report = vt.validate(base)
    assert report.diagnostics == [] and report.errors() == [] and report.warnings() == []
    assert not report.has_errors() and report
    assert "clean" in report.summary()


def test_annotations_are_allowed_everywhere(base):
    base["x-owner"] = "team"
    base["nodes"]["done"]["x-note"] = 1
    base["nodes"]["agent"]["config"]["x-ui"] = {"color": "red"}
    base["edges"][0]["x-why"] = "entry"
    assert vt.validate(base).diagnostics == []


def test_warnings_only_report_is_true(base):
    base["nodes"]["orphan"] = {"type": "echo"}
    report = vt.validate(base)
    assert report and not report.has_errors()
    assert [d.code for d in report.warnings()] == ["E8"] and report.errors() == []


def test_report_views_and_copies():
    report = vt.validate(changed(add_edge({"from": "agent", "to": "nowhere"})))
    first, second = report.errors()[0], report.errors()[0]
    assert first is not second and (first.code, first.path) == (second.code, second.path)
    witness = first.witness
    witness["to"] = "changed"
    assert first.witness["to"] == "nowhere"
    item = report.diagnostics[0]
    del report
    gc.collect()
    assert item.code == "E3"
    assert repr(item) == f"<error E3 {item.path}: {item.message}>"
    with pytest.raises(AttributeError):
        item.code = "E1"
    with pytest.raises(TypeError):
        vt.Diagnostic()
    with pytest.raises(TypeError):
        vt.ValidationReport()


def test_factory_sees_an_empty_context_and_its_errors_propagate():
    seen = []

    def factory(name, config, ctx):
        seen.append((name, config, ctx.provider, ctx.model, ctx.instructions))
        return object()

    vt.NodeFactory.register_type("probe", factory)
    vt.validate(definition={"nodes": {"p": {"type": "probe", "config": {"k": 1}}},
                            "edges": [{"from": "__start__", "to": "p"}]})
    assert seen == [("p", {"k": 1}, None, "", "")]

    class Boom(Exception):
        pass

    def failing(name, config, ctx):
        raise Boom("no")

    vt.NodeFactory.register_type("probe", failing)
    with pytest.raises(Boom):
        vt.validate({"nodes": {"p": {"type": "probe"}}, "edges": [{"from": "__start__", "to": "p"}]})


def test_nodes_built_for_validation_are_released():
    import weakref

    refs = []

    class Node:
        def run(self, input):
            return None

    def factory(name, config, ctx):
        node = Node()
        refs.append(weakref.ref(node))
        return node

    vt.NodeFactory.register_type("released", factory)
    vt.validate({"nodes": {"a": {"type": "released"}}, "edges": [{"from": "__start__", "to": "a"}]})
    assert len(refs) == 1 and refs[0]() is None


def test_schema_version_constant():
    assert vt.TOPOLOGY_SCHEMA_VERSION == 1 and type(vt.TOPOLOGY_SCHEMA_VERSION) is int


def test_one_argument_only():
    with pytest.raises(TypeError):
        vt.validate()
    with pytest.raises(TypeError):
        vt.validate({}, {})
