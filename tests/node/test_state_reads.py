"""GraphState.get over steps that grow, overwrite or keep a channel: every read equals a fresh
conversion of the channel's current value, and what a node does to a returned list or dict
never reaches another read."""

import copy
import itertools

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
