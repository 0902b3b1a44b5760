import copy
import json
import pathlib
import re

import jsonschema
import pytest

import vantorel_engine._vantorel as vt
from topology_examples import BASE

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "topology.md"


def documented_example():
    text = DOC.read_text()
    return json.loads(re.search(r"```json\n(.*?)```", text, re.S).group(1))


@pytest.fixture(scope="module")
def validator():
    schema = vt.export_schema()
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def test_documented_example_is_clean(validator):
    example = documented_example()
    validator.validate(example)
    report = vt.validate(example)
    assert report.diagnostics == [], report.summary()


@pytest.mark.parametrize("example", ["base", "upgraded legacy"])
def test_examples_match_the_schema(validator, example):
    definition = BASE if example == "base" else vt.upgrade_topology(LEGACY)
    assert [error.message for error in validator.iter_errors(definition)] == []
    assert not vt.validate(definition).has_errors()


@pytest.mark.parametrize(
    "change",
    [
        lambda d: d.update(entry_point="agent"),
        lambda d: d["nodes"].update(bad={"config": {}}),
        lambda d: d["nodes"]["agent"]["config"].update(temperature="hot"),
        lambda d: d["nodes"]["agent"].update(type="no_such_type"),
        lambda d: d["edges"].append(["a", "b"]),
        lambda d: d.update(schema_version=2),
        lambda d: d["nodes"].update(__start__={"type": "echo"}),
        lambda d: d["nodes"].update({"review/ask": {"type": "echo"}}),
        lambda d: d["nodes"]["agent"]["config"].update(output_channel="_vantorel"),
        lambda d: d.update(retry_policy={"jitter_pct": 101}),
    ],
)
def test_schema_refuses_what_the_validator_refuses(validator, change):
    definition = copy.deepcopy(BASE)
    change(definition)
    assert vt.validate(definition).has_errors()
    with pytest.raises(jsonschema.ValidationError):
        validator.validate(definition)


def test_schema_covers_registered_node_types():
    schema = vt.export_schema()
    types = schema["$defs"]["node"]["properties"]["type"]["enum"]
    assert {"llm_call", "tool_dispatch", "intent_classifier", "subgraph", "echo"} <= set(types)
    assert "intents" in schema["$defs"]["config_intent_classifier"]["required"]
    schema["title"] = "changed"
    assert vt.export_schema()["title"] != "changed"


LEGACY = {
    "name": "legacy",
    "version": "0.3",
    "nodes": [
        {"name": "agent", "type": "llm_call", "params": {"temperature": 0.5}, "color": "blue"},
        {"id": "tools", "type": "tool_dispatch"},
        {"type": "echo"},
    ],
    "edges": [
        ["tools", "agent"],
        {"source": "agent", "condition": "has_tool_calls", "mapping": {"true": "tools", "false": "__end__"}},
    ],
    "entry_point": "agent",
    "channels": {"messages": "append"},
    "state_schema": {"messages": "list"},
}


def test_upgrade_converts_legacy_forms_and_keeps_the_rest():
    original = copy.deepcopy(LEGACY)
    upgraded = vt.upgrade_topology(LEGACY)
    assert LEGACY == original
    assert upgraded["schema_version"] == 1
    assert upgraded["nodes"]["agent"] == {"type": "llm_call", "config": {"temperature": 0.5},
                                          "x-upgraded-color": "blue"}
    assert upgraded["nodes"]["tools"] == {"type": "tool_dispatch"}
    assert upgraded["edges"] == [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}]
    assert upgraded["conditional_edges"] == [
        {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}}
    ]
    assert upgraded["channels"] == {"messages": {"reducer": "append"}}
    assert upgraded["x-upgraded-state_schema"] == {"messages": "list"}
    assert upgraded["x-upgraded-version"] == "0.3"
    assert upgraded["x-upgraded-nodes"] == {"type": "echo"}  # nameless: nowhere else to go
    assert vt.validate(upgraded).diagnostics == []


@pytest.mark.parametrize(
    "legacy, expected_edges",
    [
        ({"nodes": {"a": {"type": "echo"}}, "entry": "a", "finish_point": "a"},
         [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]),
        ({"nodes": {"a": {"type": "echo"}}, "edges": [{"source": "__start__", "target": "a"}],
          "entry_point": "a"},
         [{"from": "__start__", "to": "a"}]),
    ],
)
def test_upgrade_entry_and_finish_points(legacy, expected_edges):
    assert vt.upgrade_topology(definition=legacy)["edges"] == expected_edges


def test_upgrade_leaves_current_definitions_alone_and_refuses_newer_ones():
    assert vt.upgrade_topology(BASE) == BASE
    with pytest.raises(ValueError, match="newer"):
        vt.upgrade_topology({"schema_version": 7, "nodes": {}})
    with pytest.raises(ValueError):
        vt.upgrade_topology([])


def test_upgrade_never_overwrites_an_existing_annotation():
    upgraded = vt.upgrade_topology({"nodes": {"a": {"type": "echo"}}, "x-upgraded-foo": 1, "foo": 2})
    assert upgraded["x-upgraded-foo"] == 1 and upgraded["x-upgraded-foo-2"] == 2
