"""get_state, get_state_history, update_state and fork, the same on every built-in store."""
import asyncio
import collections
import types

import pytest

from vantorel_engine import _vantorel as v
from list_store import ListStore


class Append:
    """Appends its own name to the "log" channel."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        return v.ChannelWrite("log", [self.name])


GRAPH = {
    "name": "state",
    "channels": {"log": {"reducer": "append", "default": []}, "note": {}},
    "nodes": {"a": {"type": "state_test_append"}, "b": {"type": "state_test_append"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
              {"from": "b", "to": "__end__"}],
}


@pytest.fixture(scope="module", autouse=True)
def _node_type():
    v.NodeFactory.register_type("state_test_append", lambda name, config, ctx: Append(name))


@pytest.fixture(params=["memory", "sqlite", "postgres"])
def store(request, tmp_path):
    if request.param == "memory":
        return v.InMemoryCheckpointStore()
    if request.param == "sqlite":
        return v.SqliteCheckpointStore(str(tmp_path / "state.db"))
    return v.PostgresCheckpointStore(request.getfixturevalue("postgres_uri"), 2)


@pytest.fixture
def engine(store):
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    engine.run(v.RunConfig(thread_id="t"))
    return engine


def _log(engine, thread="t"):
    return engine.get_state(thread)["channels"]["log"]["value"]


def test_get_state_reads_the_latest_checkpoint(engine):
    assert engine.get_state("unknown") is None
    first, second = engine.get_state("t"), engine.get_state("t")
    assert first == second and first is not second
    assert first["channels"]["log"] == {"value": ["a", "b"], "version": first["channels"]["log"]["version"]}


@pytest.mark.parametrize("scope", [v.CacheScope.Execution, v.CacheScope.Reusable])
def test_cached_nodes_run_on_state_that_json_cannot_hold(store, scope):
    nan, inf = float("nan"), float("inf")
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    engine.set_node_cache_enabled("a", True, scope)
    for thread in ("n1", "n2"):
        engine.run(v.RunConfig(thread_id=thread, input={"note": [nan, inf, -inf, "NaN"]}))
        note = engine.get_state(thread)["channels"]["note"]["value"]
        assert note[0] != note[0] and note[1:] == [inf, -inf, "NaN"]
        assert _log(engine, thread) == ["a", "b"]
    # The second run's input is the first's: a reusable entry serves it.
    assert engine.node_cache_stats()["hits"] == (1 if scope == v.CacheScope.Reusable else 0)


def test_history_is_newest_first(engine):
    history = engine.get_state_history("t")
    assert history and all(isinstance(c, v.Checkpoint) for c in history)
    assert [c.step for c in history] == sorted((c.step for c in history), reverse=True)
    assert history[0].id == engine.get_state("t")["checkpoint_id"]
    assert len(engine.get_state_history("t", 1)) == 1
    assert engine.get_state_history("t", 0) == []
    with pytest.raises(ValueError, match="get_state_history: limit must be non-negative"):
        engine.get_state_history("t", -1)


@pytest.mark.parametrize("writes, expected", [
    ({"log": ["x"]}, ["a", "b", "x"]),
    (collections.OrderedDict(log=["x"]), ["a", "b", "x"]),
    ((v.ChannelWrite("log", ["x"]), v.ChannelWrite("log", ["y"])), ["a", "b", "x", "y"]),
    ([types.SimpleNamespace(channel="log", value=["x"])], ["a", "b", "x"]),
    ([types.SimpleNamespace(channel="log", value=["x"], mode=v.ChannelWrite.Mode.OVERWRITE)],
     ["x"]),
    ([], ["a", "b"]),
])
def test_update_state_goes_through_the_reducers(engine, writes, expected):
    before = len(engine.get_state_history("t"))
    assert engine.update_state("t", writes, as_node="human") is None
    assert _log(engine) == expected
    latest = engine.get_state_history("t")
    assert len(latest) == before + 1
    assert latest[0].interrupt_phase == v.CheckpointPhase.Updated


class _RaisingChannel:
    @property
    def channel(self):
        raise KeyError("boom")

    value = 1


@pytest.mark.parametrize("writes, error, message", [
    (None, TypeError, "channel_writes must be a dict .* got NoneType"),
    ("log", TypeError, "got str"),
    (v.ChannelWriteList(), TypeError, "got ChannelWriteList"),
    ([v.ChannelWrite("log", ["x"]), types.SimpleNamespace(channel="log", value=1),
      types.SimpleNamespace(channel="log")], TypeError,
     r"list items must be ChannelWrite \(or expose .channel / .value attributes\); "
     "got SimpleNamespace"),
    ([_RaisingChannel()], TypeError, "got _RaisingChannel"),
    ([types.SimpleNamespace(channel="log", value=1, mode=1)], RuntimeError, "Unable to cast"),
    ({"no_such_channel": 1}, ValueError, "no_such_channel"),
])
def test_bad_updates_change_nothing(engine, writes, error, message):
    before = engine.get_state_history("t")
    with pytest.raises(error, match=message):
        engine.update_state("t", writes)
    assert [c.id for c in engine.get_state_history("t")] == [c.id for c in before]


def test_fork_branches_a_thread(engine):
    oldest = engine.get_state_history("t")[-1]
    forked = engine.fork("t", "branch", oldest.id)
    assert isinstance(forked, str)
    engine.update_state("branch", {"note": "only here"})
    assert engine.get_state("t")["channels"]["note"]["value"] is None
    assert engine.get_state("branch")["channels"]["note"]["value"] == "only here"
    assert engine.fork("t", "from-latest")
    assert _log(engine, "from-latest") == ["a", "b"]
    with pytest.raises(ValueError, match="already has checkpoints"):
        engine.fork("t", "branch")
    with pytest.raises(RuntimeError, match="not in the checkpoint store"):
        engine.fork("t", "other", "no-such-checkpoint")


def test_without_a_checkpoint_store():
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext())
    assert engine.get_state("t") is None
    assert engine.get_state_history("t") == []
    with pytest.raises(RuntimeError, match="set_checkpoint_store"):
        engine.update_state("t", {"note": 1})
    with pytest.raises(RuntimeError, match="set_checkpoint_store"):
        engine.fork("t", "u")


def test_python_store_serves_runs_and_state_edits():
    store = ListStore()
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    assert engine._pycheckpointstore is store
    engine.run(v.RunConfig(thread_id="t"))
    assert store.saved and all(c.thread_id == "t" for c in store.saved)
    engine.update_state("t", {"note": "set"})
    assert store.load_latest("t").channel_values["note"] == "set"
    engine.fork("t", "u")
    assert _log(engine, "u") == ["a", "b"]


@pytest.mark.timeout(60)
def test_python_store_serves_async_runs():
    if not hasattr(v.GraphEngine, "run_async"):
        pytest.skip("asynchronous runs are not available in this build")
    store = ListStore()
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)

    async def main():
        return await engine.run_async(v.RunConfig(thread_id="async"))

    result = asyncio.run(main())
    assert result.output["log"] == ["a", "b"]
    assert store.load_latest("async").channel_values["log"] == ["a", "b"]


def _depth(value):
    """Levels of single-item lists; walked without recursion, as == would exceed its limit."""
    depth = 0
    while isinstance(value, list):
        depth, value = depth + 1, value[0] if value else None
    return depth


def test_what_a_run_accepts_reads_back_equal(store):
    # NaN and the infinities once came back from the durable stores as None, and the deepest
    # value a run accepts could not be read back at all.
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    inf = float("inf")
    engine.run(v.RunConfig(thread_id="n", input={"note": [float("nan"), inf, -inf, "NaN"]}))
    note = engine.get_state("n")["channels"]["note"]["value"]
    assert note[0] != note[0] and note[1:] == [inf, -inf, "NaN"]
    history_note = engine.get_state_history("n")[0].channel_values["note"]
    assert history_note[0] != history_note[0] and history_note[1:] == [inf, -inf, "NaN"]

    deepest = []
    for _ in range(998):  # 999 lists, inside the input dict: 1000 levels
        deepest = [deepest]
    engine.run(v.RunConfig(thread_id="d", input={"note": deepest}))
    assert _depth(engine.get_state("d")["channels"]["note"]["value"]) == 999
    assert _depth(engine.get_state_history("d")[0].channel_values["note"]) == 999

    with pytest.raises(RecursionError, match="more than 1000 levels deep"):
        engine.run(v.RunConfig(thread_id="e", input={"note": [deepest]}))
    assert engine.get_state("e") is None


def test_a_stored_step_that_no_step_can_follow_is_refused(store):
    latest = v.Checkpoint()
    latest.id = v.Checkpoint.generate_id()
    latest.thread_id = "m"
    latest.step = 2**63 - 1
    latest.channel_values = {"log": ["a"]}
    latest.channel_versions = {"log": 1}
    store.save(latest)
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    with pytest.raises(OverflowError, match="thread 'm' is at step 9223372036854775807"):
        engine.run(v.RunConfig(thread_id="m", resume_if_exists=True))


def test_a_thread_id_holding_a_nul_is_refused_before_anything_is_stored(engine, store):
    before = [c.id for c in store.list("t")]
    for call in (lambda: engine.run(v.RunConfig(thread_id="t\x00alice")),
                 lambda: engine.update_state("t\x00bob", {"note": "x"}),
                 lambda: engine.get_state("t\x00alice")):
        with pytest.raises(ValueError, match="holds a NUL character"):
            call()
    assert [c.id for c in store.list("t")] == before
