"""A run cut short (killed with SIGKILL, or failed in one branch of a fan-out) resumes with every
step applied exactly once and without running again what had finished."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from vantorel_engine import _vantorel as v

STEPS = 30

_PROGRAM = textwrap.dedent(f"""
    import sys, time
    from vantorel_engine import _vantorel as v

    class Step:
        def __init__(self, name):
            self.name = name
        def run(self, input):
            time.sleep(0.02)
            return v.ChannelWrite("log", [self.name])

    v.NodeFactory.register_type("crash_step", lambda name, config, ctx: Step(name))
    nodes = {{f"s{{i}}": {{"type": "crash_step"}} for i in range({STEPS})}}
    edges = [{{"from": "__start__", "to": "s0"}}]
    edges += [{{"from": f"s{{i}}", "to": f"s{{i + 1}}"}} for i in range({STEPS} - 1)]
    edges.append({{"from": "s{STEPS - 1}", "to": "__end__"}})
    graph = {{"name": "crash", "channels": {{"log": {{"reducer": "append", "default": []}}}},
              "nodes": nodes, "edges": edges}}
    engine = v.GraphEngine.compile(graph, v.NodeContext(), v.SqliteCheckpointStore(sys.argv[1]))
    if sys.argv[2] == "run":
        engine.run(v.RunConfig(thread_id="t", max_steps=100))
    else:
        print(engine.resume("t").output["log"])
""")


@pytest.mark.timeout(120)
def test_killed_run_resumes_from_sqlite(tmp_path):
    path = str(tmp_path / "crash.db")
    proc = subprocess.Popen([sys.executable, "-c", _PROGRAM, path, "run"])
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(0.05)
        try:
            if len(v.SqliteCheckpointStore(path).list("t", -1)) >= 8:
                break
        except RuntimeError:
            pass  # the file is still being created
    proc.send_signal(signal.SIGKILL)
    assert proc.wait(timeout=30) == -signal.SIGKILL

    saved = v.SqliteCheckpointStore(path).load_latest("t")
    assert 0 < len(saved.channel_values["log"]) < STEPS
    out = subprocess.run([sys.executable, "-c", _PROGRAM, path, "resume"], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    assert out.strip() == str([f"s{i}" for i in range(STEPS)])


FAST = 5

_FAN_OUT = textwrap.dedent(f"""
    import os, sys, time
    from vantorel_engine import _vantorel as v

    path, effects, mode = sys.argv[1], sys.argv[2], sys.argv[3]

    class Branch:
        def __init__(self, name):
            self.name = name
        def run(self, input):
            if self.name == "slow" and mode == "run":
                time.sleep(600)  # killed in here
            with open(effects, "a") as f:
                f.write(self.name + "\\n")
            return v.ChannelWrite("log", [self.name])

    v.NodeFactory.register_type("fan_branch", lambda name, config, ctx: Branch(name))
    names = [f"f{{i}}" for i in range({FAST})] + ["slow"]
    graph = {{"name": "fan", "channels": {{"log": {{"reducer": "append", "default": []}}}},
              "nodes": {{n: {{"type": "fan_branch"}} for n in names}},
              "edges": [{{"from": "__start__", "to": n}} for n in names]
                       + [{{"from": n, "to": "__end__"}} for n in names]}}
    engine = v.GraphEngine.compile(graph, v.NodeContext(), v.SqliteCheckpointStore(path))
    engine.set_worker_count(4)
    if mode == "run":
        engine.run(v.RunConfig(thread_id="t"))
    else:
        print(engine.resume("t").output["log"])
""")


@pytest.mark.timeout(120)
def test_killed_fan_out_resumes_only_unfinished_branches(tmp_path):
    """Branches that finished before the kill are not run again: their writes were saved as each
    finished, against the checkpoint their step started from."""
    path, effects = str(tmp_path / "fan.db"), str(tmp_path / "effects")
    proc = subprocess.Popen([sys.executable, "-c", _FAN_OUT, path, effects, "run"])
    deadline = time.monotonic() + 60
    recorded = 0
    while recorded < FAST:
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
        try:
            store = v.SqliteCheckpointStore(path)
            latest = store.load_latest("t")
            recorded = len(store.get_writes("t", latest.id)) if latest else 0
        except RuntimeError:
            pass  # the file is still being created
    proc.send_signal(signal.SIGKILL)
    assert proc.wait(timeout=30) == -signal.SIGKILL

    out = subprocess.run([sys.executable, "-c", _FAN_OUT, path, effects, "resume"], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    assert out.strip() == str([f"f{i}" for i in range(FAST)] + ["slow"])
    ran = open(effects).read().split()
    assert sorted(ran) == sorted([f"f{i}" for i in range(FAST)] + ["slow"]), ran


class _Branch:
    runs = []
    fail_once = set()
    store = None

    def __init__(self, name):
        self.name = name

    def run(self, input):
        _Branch.runs.append(self.name)
        if self.name in _Branch.fail_once:
            _Branch.fail_once.discard(self.name)
            # Fail only once both siblings have finished and their writes are recorded.
            deadline = time.monotonic() + 30
            while len(_Branch.store.get_writes("t", _Branch.store.load_latest("t").id)) < 2:
                assert time.monotonic() < deadline
                time.sleep(0.01)
            raise ValueError(f"{self.name} failed")
        return v.ChannelWrite("log", [self.name])


_BRANCHES = ["a", "b", "boom"]
_FAN_GRAPH = {
    "name": "fan", "channels": {"log": {"reducer": "append", "default": []}},
    "nodes": {**{n: {"type": "crash_fan_branch"} for n in _BRANCHES},
              "join": {"type": "crash_fan_branch"}},
    "edges": [{"from": "__start__", "to": n} for n in _BRANCHES]
             + [{"from": n, "to": "join"} for n in _BRANCHES] + [{"from": "join", "to": "__end__"}],
}


@pytest.fixture(params=["memory", "sqlite"])
def fan_engine(request, tmp_path):
    v.NodeFactory.register_type("crash_fan_branch", lambda name, config, ctx: _Branch(name))
    _Branch.runs, _Branch.fail_once = [], set()
    store = (v.InMemoryCheckpointStore() if request.param == "memory"
             else v.SqliteCheckpointStore(str(tmp_path / "fan.db")))
    _Branch.store = store
    engine = v.GraphEngine.compile(_FAN_GRAPH, v.NodeContext(), store)
    engine.set_worker_count(3)
    yield engine, store
    _Branch.store = None


def test_failed_fan_out_resumes_only_the_branch_that_failed(fan_engine):
    engine, _ = fan_engine
    _Branch.fail_once = {"boom"}
    with pytest.raises(Exception, match="boom failed"):
        engine.run(v.RunConfig(thread_id="t"))
    _Branch.runs = []
    assert engine.resume("t").output["log"] == ["a", "b", "boom", "join"]
    assert _Branch.runs == ["boom", "join"]


def test_fan_out_writes_are_dropped_once_their_step_is_saved(fan_engine):
    engine, store = fan_engine
    assert engine.run(v.RunConfig(thread_id="t")).output["log"] == ["a", "b", "boom", "join"]
    history = engine.get_state_history("t")
    assert all(store.get_writes("t", c.id) == [] for c in history)
    # Going back to the checkpoint before the fan-out runs its branches again.
    _Branch.runs = []
    before_fan_out = history[-1]
    engine.resume_from(v.RunConfig(thread_id="t"), before_fan_out.id)
    assert sorted(_Branch.runs) == ["a", "b", "boom", "join"]
