"""GraphState.get and get_last over steps that grow, overwrite or keep a channel: every read equals
a fresh conversion of the channel's current value (or of its last items), and what a node does to
a returned list or dict never reaches another read."""

import copy
import itertools

import pytest

import vantorel_engine as v

_names = itertools.count()


def run_steps(bodies, channels, input):
    """Runs `bodies` as a chain of Python nodes and returns the run's output."""
    names = []
    for body in bodies:
        name = f"reads{next(_names)}"
        v.NodeFactory.register_type(name, lambda n, c, x, body=body: type("N", (), {"run": lambda self, i: body(i)})())
        names.append(name)
    path = ["__start__", *[f"n{k}" for k in range(len(names))], "__end__"]
    engine = v.GraphEngine.compile({
        "channels": channels,
        "nodes": {f"n{k}": {"type": name} for k, name in enumerate(names)},
        "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])],
    }, v.NodeContext())
    return engine.run(v.RunConfig(thread_id="t", input=input)).output


def test_reads_follow_appends_overwrites_and_survive_the_readers_changes():
    seen = []

    def read_and_spoil(i):
        log = i.state.get("log")
        doc = i.state.get("doc")
        seen.append(copy.deepcopy((log, doc)))
        again = i.state.get("log")
        assert again == log and again is not log
        assert all(a is not b for a, b in zip(again, log) if isinstance(a, (dict, list)))
        log.append("spoiled")
        if log and isinstance(log[0], dict):
            log[0]["nested"].append("spoiled")
        doc["meta"]["tags"].append("spoiled")
        return []

    def append(item):
        return lambda i: read_and_spoil(i) + [v.ChannelWrite("log", item)]

    def overwrite(i):
        read_and_spoil(i)
        return [v.ChannelWrite("log", [{"nested": [9]}], v.ChannelWrite.Mode.OVERWRITE)]

    first = {"nested": [1], "text": "é"}
    output = run_steps(
        [append({"nested": [2]}), append("x"), overwrite, append([3, {"k": None}]), read_and_spoil],
        {"log": {"reducer": "append"}, "doc": {"reducer": "overwrite"}},
        {"log": [first], "doc": {"meta": {"tags": ["a"]}, "n": 1}},
    )
    doc = {"meta": {"tags": ["a"]}, "n": 1}
    assert seen == [
        ([first], doc),
        ([first, {"nested": [2]}], doc),
        ([first, {"nested": [2]}, "x"], doc),
        ([{"nested": [9]}], doc),
        ([{"nested": [9]}, 3, {"k": None}], doc),
    ]
    assert output["log"] == [{"nested": [9]}, 3, {"k": None}]
    assert output["doc"] == doc


def test_get_last_reads_the_newest_items_as_get_would_and_independently_of_state():
    seen = []

    def read(i):
        full = i.state.get("log")
        cases = {count: i.state.get_last("log", count) for count in (0, 1, 2, 5)}
        seen.append(copy.deepcopy((full, cases, i.state.get_last("log"))))
        for got in cases.values():
            for item in got:
                if isinstance(item, dict):
                    item["nested"].append("spoiled")
            got.append("spoiled")
        return [v.ChannelWrite("log", {"nested": [len(full)]})]

    output = run_steps([read, read, read], {"log": {"reducer": "append"}}, {"log": ["a", {"nested": []}]})
    assert output["log"] == ["a", {"nested": []}, {"nested": [2]}, {"nested": [3]}, {"nested": [4]}]
    assert len(seen) == 3
    for full, cases, default in seen:
        assert default == full[-1:]
        for count, got in cases.items():
            assert got == (full[-count:] if count else []), count


def test_get_last_of_missing_null_and_non_list_channels():
    outcomes = {}

    def read(i):
        outcomes["missing"] = i.state.get_last("nope")
        outcomes["null"] = i.state.get_last("empty")
        for channel in ("doc", "text"):
            with pytest.raises(TypeError, match=f"channel '{channel}' holds .*not a list"):
                i.state.get_last(channel)
        with pytest.raises(ValueError, match="count must be 0 or more"):
            i.state.get_last("log", -1)
        outcomes["empty list"] = i.state.get_last("log", 3)
        return []

    run_steps([read], {"log": {"reducer": "append"}, "empty": {"reducer": "overwrite"},
                       "doc": {"reducer": "overwrite"}, "text": {"reducer": "overwrite"}},
              {"log": [], "doc": {"k": 1}, "text": "abc"})
    assert outcomes == {"missing": None, "null": None, "empty list": []}


def test_conditions_read_the_last_message():
    routes = []

    def route(state):
        last = state.get_last("messages")[0]
        routes.append(last["content"])
        return "again" if len(state.get("messages")) < 4 else "done"

    v.ConditionRegistry.register_condition("state_reads_last_message", route)
    v.NodeFactory.register_type("state_reads_say", lambda n, c, x: type("N", (), {
        "run": lambda self, i: [v.ChannelWrite("messages", {"role": "assistant", "content": f"turn {len(i.state.get('messages'))}"})]})())
    engine = v.GraphEngine.compile({
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"say": {"type": "state_reads_say"}},
        "edges": [{"from": "__start__", "to": "say"}],
        "conditional_edges": [{"from": "say", "condition": "state_reads_last_message",
                               "routes": {"again": "say", "done": "__end__"}}],
    }, v.NodeContext())
    engine.run(v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert routes == ["turn 1", "turn 2", "turn 3"]
