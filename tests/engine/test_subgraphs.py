"""Subgraphs run like the top level: their writes reach the parent through its reducers, their
steps count in the run's one max_steps, their nodes are their own (retry policies, cache), and
each of their events comes once, named by the node's path, as in the run's trace."""

import asyncio

import pytest

import vantorel_engine as v

from engine_graphs import chain, compile_graph


def sub(graph):
    return {"type": "subgraph", "config": {"graph": graph}}


def nested(depth, leaf_nodes, leaf_edges, **leaf):
    """A definition whose subgraph `s` nests `depth` levels down to a graph of `leaf_nodes`."""
    graph = {"nodes": leaf_nodes, "edges": leaf_edges, **leaf}
    for _ in range(depth):
        graph = {"nodes": {"s": sub("inner")}, "edges": chain("s"), "subgraphs": {"inner": graph}}
    return graph


# --- writes ---------------------------------------------------------------------------------


def send_into_subgraph(fn):
    split = fn(lambda i: v.NodeResult(sends=[v.Send("worker", {"n": n}) for n in range(4)]))
    square = fn(lambda i: [v.ChannelWrite("results", i.state.get("n") ** 2)])
    return {
        "channels": {"results": {"reducer": "append", "default": []}},
        "nodes": {"split": split, "worker": sub("w")},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "worker", "to": "__end__"}],
        "subgraphs": {"w": {"nodes": {"square": square}, "edges": chain("square")}},
    }, {"results": [0, 1, 4, 9]}


def beside_a_writer(first):
    def build(fn):
        branches = {
            "plain": fn(lambda i: [v.ChannelWrite("log", "plain")]),
            "nested": sub("inner"),
        }
        order = ["plain", "nested"] if first == "plain" else ["nested", "plain"]
        inner_a = fn(lambda i: [v.ChannelWrite("log", "inner a")])
        inner_b = fn(lambda i: [v.ChannelWrite("log", "inner b"), v.ChannelWrite("last", "inner")])
        return {
            "channels": {"log": {"reducer": "append", "default": ["start"]}},
            "nodes": {name: branches[name] for name in order},
            "edges": [{"from": "__start__", "to": name} for name in order],
            "subgraphs": {"inner": {"nodes": {"a": inner_a, "b": inner_b}, "edges": chain("a", "b")}},
        }, {
            "log": ["start"] + (["plain", "inner a", "inner b"] if first == "plain"
                                else ["inner a", "inner b", "plain"]),
            "last": "inner",
        }
    return build


def own_reducer_inside(fn):
    # Inside, the subgraph's own declaration holds (its second node sees the first one's value
    # alone); outside, the parent's reducer takes each write the subgraph made.
    seen = fn(lambda i: [v.ChannelWrite("tags", "list" if isinstance(i.state.get("tags"), list)
                                                 else "text")])
    return {
        "channels": {"tags": {"reducer": "append", "default": ["x"]}},
        "nodes": {"s": sub("inner")},
        "edges": chain("s"),
        "subgraphs": {"inner": {"channels": {"tags": {"reducer": "overwrite"}},
                                "nodes": {"a": seen, "b": seen}, "edges": chain("a", "b")}},
    }, {"tags": ["x", "list", "text"]}


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("case", [
    send_into_subgraph, beside_a_writer("plain"), beside_a_writer("nested"), own_reducer_inside,
], ids=["send", "writer-first", "subgraph-first", "own-reducer"])
def test_a_subgraph_writes_through_the_parent_reducers(fn, case, workers):
    definition, expected = case(fn)
    engine = compile_graph(definition)
    engine.set_worker_count(workers)
    output = engine.run(v.RunConfig(thread_id="t")).output
    assert {k: output[k] for k in expected} == expected
    assert not engine.run(v.RunConfig(thread_id="u")).max_steps_exhausted


def test_a_subgraph_keeps_its_writes_folded_per_channel(fn):
    # A loop of 30 steps inside pauses at its end. Its paused run keeps one write for a channel
    # whose built-in reducer folds them, a channel's last overwrite and what followed it, and one
    # write per step for a Python reducer's channel; the resume applies them as the steps' own
    # writes would have been applied.
    v.ReducerRegistry.register_reducer("subgraph_sum", lambda current, incoming: (current or 0) + incoming)
    steps = 30

    def loop(i):
        n = (i.state.get("n") or 0) + 1
        reset = (v.ChannelWrite("reset", ["r", n], v.ChannelWrite.Mode.OVERWRITE) if n % 10 == 5
                 else v.ChannelWrite("reset", n))
        return v.Command("loop" if n < steps else "ask", [
            v.ChannelWrite("n", n), v.ChannelWrite("log", [n]),
            v.ChannelWrite("tags", {f"k{n % 3}": n}), v.ChannelWrite("total", n), reset])

    def ask(i):
        if i.ctx.resume_value is None:
            raise v.NodeInterrupt("done?", None)
        return [v.ChannelWrite("log", "answered")]

    store = v.InMemoryCheckpointStore()
    engine = v.GraphEngine.compile({
        "channels": {"log": {"reducer": "append", "default": ["x"]},
                     "tags": {"reducer": "merge", "default": {}},
                     "total": {"reducer": "subgraph_sum", "default": 0},
                     "reset": {"reducer": "append", "default": []}},
        "nodes": {"s": sub("inner")},
        "edges": chain("s"),
        "subgraphs": {"inner": {"nodes": {"loop": fn(loop), "ask": fn(ask)},
                                "edges": [{"from": "__start__", "to": "loop"},
                                          {"from": "ask", "to": "__end__"}]}},
    }, v.NodeContext(), store)
    assert engine.run(v.RunConfig(thread_id="t")).interrupted
    (paused,) = store.load_latest("t").metadata["_vantorel"]["subgraphs"].values()
    kept = [w["channel"] for w in paused["applied"]]
    assert {c: kept.count(c) for c in kept} == {"n": 1, "log": 1, "tags": 1, "total": steps, "reset": 2}
    output = engine.resume("t", "yes").output
    assert output["n"] == steps
    assert output["log"] == ["x", *range(1, steps + 1), "answered"]
    assert output["tags"] == {"k0": 30, "k1": 28, "k2": 29}
    assert output["total"] == sum(range(1, steps + 1))
    assert output["reset"] == ["r", 25, 26, 27, 28, 29, 30]


# --- events and traces -----------------------------------------------------------------------


async def _awaited(start):
    return await start()


# Each row runs `engine` with `config` one way, streamed forms appending to `events`.
RUN_FORMS = {
    "run": lambda engine, config, events: engine.run(config),
    "run_async": lambda engine, config, events: asyncio.run(_awaited(lambda: engine.run_async(config))),
    "run_stream": lambda engine, config, events: engine.run_stream(config, events.append),
    "run_stream_async": lambda engine, config, events: asyncio.run(
        _awaited(lambda: engine.run_stream_async(config, events.append))),
}


@pytest.mark.parametrize("asks", [False, True], ids=["finishes", "pauses-inside"])
@pytest.mark.parametrize("form", RUN_FORMS)
def test_each_event_of_a_subgraph_comes_once_named_by_its_path(fn, form, asks):
    def b(i):
        if asks and i.ctx.resume_value is None:
            raise v.NodeInterrupt("ok?", "b asks")
        return [v.ChannelWrite("log", "b")]

    engine = compile_graph({
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"top": fn(lambda i: [v.ChannelWrite("log", "top")]), "s": sub("inner")},
        "edges": chain("top", "s"),
        "subgraphs": {"inner": {"nodes": {"a": fn(lambda i: [v.ChannelWrite("log", "a")]), "b": fn(b)},
                                "edges": chain("a", "b")}},
    })
    events = []
    result = RUN_FORMS[form](engine, v.RunConfig(thread_id="t"), events)
    assert list(result.execution_trace) == ["top", "s", "s/a", "s/b"]
    if "stream" in form:
        # A write inside is reported by its node alone, not again as the subgraph node's.
        assert [(e.type.name, e.node_name) for e in events if e.node_name] == [
            ("NODE_START", "top"), ("NODE_END", "top"), ("CHANNEL_WRITE", "top"),
            ("NODE_START", "s"), ("NODE_START", "s/a"), ("NODE_END", "s/a"),
            ("CHANNEL_WRITE", "s/a"), ("NODE_START", "s/b"),
        ] + ([("INTERRUPT", "s/b")] if asks else [
            ("NODE_END", "s/b"), ("CHANNEL_WRITE", "s/b"), ("NODE_END", "s")])
        # Step events (DEBUG before a step, VALUES after it) are the run's own steps only.
        assert [(e.type.name, e.data["step"]) for e in events if not e.node_name] == [
            ("NODE_START", 0), ("CHANNEL_WRITE", 0), ("NODE_START", 1),
        ] + ([] if asks else [("CHANNEL_WRITE", 1)])
    if asks:
        assert result.interrupted
        result = engine.resume("t", "yes")
        assert list(result.execution_trace) == ["s", "s/b"]
    assert result.output["log"] == ["top", "a", "b"]


# --- the run's one step limit ---------------------------------------------------------------


@pytest.mark.parametrize("depth", [0, 1, 2, 3])
def test_a_loop_at_any_depth_uses_the_runs_steps_and_is_reported(fn, depth):
    leaf_runs = []
    after_runs = []

    def loop(i):
        leaf_runs.append(1)
        return v.Command("loop", [v.ChannelWrite("count", (i.state.get("count") or 0) + 1)])

    definition = nested(depth, {"loop": fn(loop)}, chain("loop"))
    definition["nodes"]["after"] = fn(lambda i: after_runs.append(1) or [])
    definition["edges"] = [e for e in definition["edges"] if e["to"] != "__end__"] + [
        {"from": next(iter(definition["nodes"])), "to": "after"}]
    engine = compile_graph(definition)
    result = engine.run(v.RunConfig(thread_id="t", max_steps=10))
    assert result.max_steps_exhausted
    # Each level's entry takes a step of the ten.
    assert len(leaf_runs) == 10 - depth
    assert after_runs == []
    assert result.output["_vantorel"]["next_nodes"] == ["loop" if depth == 0 else "s"]
    # The unfinished subgraph's writes wait with its task; the top level's stand.
    assert result.output.get("count") == (10 if depth == 0 else None)


def test_a_subgraph_that_ran_out_runs_again_on_resume_and_a_finished_sibling_does_not(fn):
    effects = {"sibling": 0, "leaf": 0}

    def sibling(i):
        effects["sibling"] += 1
        return [v.ChannelWrite("log", "sibling")]

    def leaf(i):
        effects["leaf"] += 1
        n = (i.state.get("n") or 0) + 1
        return v.Command("leaf" if n < 4 else "__end__", [v.ChannelWrite("n", n)])

    engine = compile_graph({
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"sibling": fn(sibling), "s": sub("inner")},
        "edges": [{"from": "__start__", "to": "sibling"}, {"from": "__start__", "to": "s"}],
        "subgraphs": {"inner": {"nodes": {"leaf": fn(leaf)}, "edges": chain("leaf")}},
    })
    stopped = engine.run(v.RunConfig(thread_id="t", max_steps=3))
    assert stopped.max_steps_exhausted
    assert stopped.output["log"] == []
    assert effects == {"sibling": 1, "leaf": 2}
    done = engine.resume("t", None)
    assert not done.max_steps_exhausted
    assert done.output["log"] == ["sibling"]
    assert done.output["n"] == 4
    assert effects["sibling"] == 1


# --- nodes are named by their path -----------------------------------------------------------


FAST_RETRY = {"max_retries": 1, "initial_delay_ms": 0}


def flaky_once():
    failures = [RuntimeError("first attempt fails")]

    def body(i):
        if failures:
            raise failures.pop()
        return [v.ChannelWrite("done", True)]
    return body


def fast_retry():
    policy = v.RetryPolicy()
    policy.max_retries, policy.initial_delay_ms = 1, 0
    return policy


def namesake(definition, leaf):
    # A top-level node of the leaf's name (never routed to) with a policy of its own.
    definition["nodes"]["flaky"] = {**leaf["nodes"]["flaky"], "retry_policy": FAST_RETRY}


# Each row: a change to the definition (given it and the leaf graph), a change to the engine
# (given it and the leaf node's path), and whether the leaf's one failure is retried. A retry of
# a subgraph node continues its subgraph where it failed: the leaf's predecessor runs once.
RETRY_CASES = {
    "the subgraph node's own": (lambda d, leaf: d["nodes"]["s"].update(retry_policy=FAST_RETRY), None, True),
    "leaf node's own": (lambda d, leaf: leaf["nodes"]["flaky"].update(retry_policy=FAST_RETRY), None, True),
    "leaf graph's default": (lambda d, leaf: leaf.update(retry_policy=FAST_RETRY), None, True),
    "top graph's default": (lambda d, leaf: d.update(retry_policy=FAST_RETRY), None, True),
    "a top-level namesake's": (namesake, None, False),
    "set by path": (None, lambda e, path: e.set_node_retry_policy(path, fast_retry()), True),
    "set by bare name": (None, lambda e, path: e.set_node_retry_policy("flaky", fast_retry()), False),
}


@pytest.mark.parametrize("depth", [1, 2])
@pytest.mark.parametrize("case", RETRY_CASES)
def test_retry_policies_apply_where_the_node_is_declared(fn, case, depth):
    before = []
    definition = nested(depth, {"before": fn(lambda i: before.append(1) or []),
                                "flaky": fn(flaky_once())}, chain("before", "flaky"))
    leaf = definition
    for _ in range(depth):
        leaf = leaf["subgraphs"]["inner"]
    change_definition, change_engine, retried = RETRY_CASES[case]
    if change_definition:
        change_definition(definition, leaf)
    engine = compile_graph(definition)
    if change_engine:
        change_engine(engine, "/".join(["s"] * depth + ["flaky"]))
    if retried:
        assert engine.run(v.RunConfig(thread_id="t")).output["done"] is True
    else:
        with pytest.raises(RuntimeError, match="first attempt fails"):
            engine.run(v.RunConfig(thread_id="t"))
    assert before == [1]


@pytest.mark.parametrize("depth", [1, 2])
def test_cache_settings_and_keys_belong_to_the_node_path(fn, depth):
    calls = {"top": 0, "leaf": 0}

    def counted(level, value):
        def body(i):
            calls[level] += 1
            return [v.ChannelWrite(level, value)]
        return body

    # The top level and the leaf each have a node "x", of other bodies (configs), and both run
    # on the same state: keyed by the bare name, the second would replay the first's result.
    definition = nested(depth, {"x": fn(counted("leaf", "from leaf"))}, chain("x"))
    definition["nodes"]["x"] = fn(counted("top", "from top"))
    definition["edges"] = [{"from": "__start__", "to": "x"}, {"from": "__start__", "to": "s"}]
    engine = compile_graph(definition)
    engine.set_node_cache_enabled("x", True, v.CacheScope.Reusable)
    for thread in ("a", "b"):
        output = engine.run(v.RunConfig(thread_id=thread)).output
        assert (output["top"], output["leaf"]) == ("from top", "from leaf")
    assert calls == {"top": 1, "leaf": 2}

    engine.set_node_cache_enabled("/".join(["s"] * depth + ["x"]), True, v.CacheScope.Reusable)
    for thread in ("c", "d"):
        engine.run(v.RunConfig(thread_id=thread))
    assert calls == {"top": 1, "leaf": 3}


def test_execution_scope_entries_end_with_their_run(fn):
    calls = []

    def pure(i):
        calls.append(len(i.state.get("big")))
        return []

    engine = compile_graph({
        "nodes": {"pure": fn(pure), "again": fn(lambda i: v.Command("pure", []))},
        "edges": chain("pure", "again"),
    })
    engine.set_node_cache_enabled("pure", True)
    big = ["x" * 1000] * 100
    for k in range(300):
        engine.run(v.RunConfig(thread_id=f"t{k}", input={"big": big}, max_steps=4))
        assert engine.node_cache_stats()["size"] == 0
    # Within a run the entry served: "pure" ran once per run, though its input came twice.
    assert len(calls) == 300
    assert engine.node_cache_stats()["hits"] == 300
