"""Racing resumes and runs of one thread: one goes on and the others are refused with a clear
error, and the thread's history never forks. In one process the losers are turned away before any
node runs, on every store (a store written in Python included); across processes the SQLite and
PostgreSQL stores' claims (locks that end with their process) do the same, with their conditional
save as a second guard."""
import collections
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantorel_engine as v

CONTENDERS = 16
BUSY = "is being run, resumed or edited by another call right now"


class Node:
    """"ask" pauses until answered; `hold` (if set) runs inside "ask" when answered and inside
    "sibling", so a winning call stays in its node while the others try their luck."""

    hold = None
    answers = []

    def __init__(self, name):
        self.name = name

    def run(self, input):
        if self.name == "sibling" and Node.hold:
            Node.hold()
        if self.name == "ask":
            if input.ctx.resume_value is None:
                raise v.NodeInterrupt("approve?", {"amount": 5})
            Node.answers.append(input.ctx.resume_value)
            if Node.hold:
                Node.hold()
        return v.ChannelWrite("log", [self.name])


GRAPH = {
    "name": "guard",
    "channels": {"log": {"reducer": "append", "default": []}},
    "nodes": {n: {"type": "resume_guard_node"} for n in ("sibling", "ask", "after")},
    "edges": [{"from": "__start__", "to": "sibling"}, {"from": "__start__", "to": "ask"},
              {"from": "ask", "to": "after"}, {"from": "after", "to": "__end__"},
              {"from": "sibling", "to": "__end__"}],
}


@pytest.fixture(scope="module", autouse=True)
def _node_type():
    v.NodeFactory.register_type("resume_guard_node", lambda name, config, ctx: Node(name))


@pytest.fixture(autouse=True)
def _reset_node():
    Node.hold, Node.answers = None, []
    yield
    Node.hold = None


def _one_line(store, thread="t"):
    parents = collections.Counter(c.parent_id for c in store.list(thread, -1) if c.parent_id)
    return all(count == 1 for count in parents.values())


def _race(call):
    """Runs call() on CONTENDERS threads at once; the winner's node waits (through Node.hold)
    until every other call has returned. Returns the results and the error texts."""
    start = threading.Barrier(CONTENDERS)
    lock = threading.Lock()
    results, errors = [], []
    all_losers_back = threading.Event()
    Node.hold = lambda: all_losers_back.wait(10)

    def contender():
        start.wait()
        try:
            result = call()
        except RuntimeError as error:
            with lock:
                errors.append(str(error))
                if len(errors) == CONTENDERS - 1:
                    all_losers_back.set()
        else:
            with lock:
                results.append(result)

    threads = [threading.Thread(target=contender) for _ in range(CONTENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    return results, errors


@pytest.mark.timeout(120)
def test_racing_resumes_run_the_paused_node_once(store):
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    assert engine.run(v.RunConfig(thread_id="t")).interrupted

    results, errors = _race(lambda: engine.resume("t", "yes"))
    assert len(results) == 1 and results[0].output["log"] == ["sibling", "ask", "after"]
    assert len(errors) == CONTENDERS - 1 and all(BUSY in e and "'t'" in e for e in errors)
    assert Node.answers == ["yes"]
    assert _one_line(store)
    # Once the winner is done, the thread is free again; a late answer finds nothing to resume.
    with pytest.raises(RuntimeError, match="has no interrupted run to resume"):
        engine.resume("t", "yes")
    assert engine.run(v.RunConfig(thread_id="t")).interrupted


@pytest.mark.timeout(120)
def test_racing_runs_of_one_thread_leave_one_winner(store):
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    results, errors = _race(lambda: engine.run(v.RunConfig(thread_id="t")))
    assert len(results) == 1 and results[0].interrupted
    assert len(errors) == CONTENDERS - 1 and all(BUSY in e for e in errors)
    assert len(store.list("t", -1)) == 2  # the winner's checkpoint before its step, and its pause
    assert _one_line(store)


_PROCESS = textwrap.dedent("""
    import json, os, sys, time
    import vantorel_engine as v

    where, workdir = sys.argv[1], sys.argv[2]

    class Node:
        def __init__(self, name):
            self.name = name
        def run(self, input):
            if self.name == "ask":
                if input.ctx.resume_value is None:
                    raise v.NodeInterrupt("approve?")
                with open(os.path.join(workdir, "effects"), "a") as f:
                    f.write(f"{os.getpid()}\\n")
                time.sleep(1)
            return v.ChannelWrite("log", [self.name])

    v.NodeFactory.register_type("resume_guard_node", lambda name, config, ctx: Node(name))
    store = (v.PostgresCheckpointStore(where, 1) if where.startswith("postgres")
             else v.SqliteCheckpointStore(where))
    engine = v.GraphEngine.compile(json.loads(sys.argv[3]), v.NodeContext(), store)
    open(os.path.join(workdir, f"ready-{os.getpid()}"), "w").close()
    while not os.path.exists(os.path.join(workdir, "go")):
        time.sleep(0.005)
    try:
        engine.resume("t", "yes")
        print("ok")
    except RuntimeError as error:
        print("refused:", error)
""")


@pytest.mark.timeout(180)
@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_resumes_in_separate_processes_leave_one_winner(backend, tmp_path, request):
    where = (request.getfixturevalue("postgres_uri") if backend == "postgres"
             else str(tmp_path / "guard.db"))
    store = (v.PostgresCheckpointStore(where, 1) if backend == "postgres"
             else v.SqliteCheckpointStore(where))
    assert v.GraphEngine.compile(GRAPH, v.NodeContext(), store).run(
        v.RunConfig(thread_id="t")).interrupted

    count = 4
    procs = [subprocess.Popen([sys.executable, "-c", _PROCESS, where, str(tmp_path), json.dumps(GRAPH)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(count)]
    deadline = time.monotonic() + 60
    while len([f for f in os.listdir(tmp_path) if f.startswith("ready-")]) < count:
        assert time.monotonic() < deadline and all(p.poll() is None for p in procs)
        time.sleep(0.01)
    open(tmp_path / "go", "w").close()
    outcomes = [p.communicate(timeout=120) for p in procs]

    said = [out.strip() for out, _ in outcomes]
    assert said.count("ok") == 1, outcomes
    assert all(s.startswith("refused:") and "thread 't'" in s for s in said if s != "ok"), said
    assert store.load_latest("t").channel_values["log"] == ["sibling", "ask", "after"]
    assert _one_line(store)
    # The claim holds across processes for as long as the winner runs: the node ran once.
    assert len((tmp_path / "effects").read_text().split()) == 1


# Resumes the paused thread; its approved node records that it started, then stays in the node
# until the file "release" appears (or goes on at once with "quick").
_CLAIMANT = textwrap.dedent("""
    import json, os, sys, time
    import vantorel_engine as v

    where, workdir, mode = sys.argv[1], sys.argv[2], sys.argv[4]

    class Node:
        def __init__(self, name):
            self.name = name
        def run(self, input):
            if self.name == "ask":
                if input.ctx.resume_value is None:
                    raise v.NodeInterrupt("approve?")
                with open(os.path.join(workdir, "effects"), "a") as f:
                    f.write(f"{os.getpid()}\\n")
                while mode == "hold" and not os.path.exists(os.path.join(workdir, "release")):
                    time.sleep(0.01)
            return v.ChannelWrite("log", [self.name])

    v.NodeFactory.register_type("resume_guard_node", lambda name, config, ctx: Node(name))
    store = (v.PostgresCheckpointStore(where, 1) if where.startswith("postgres")
             else v.SqliteCheckpointStore(where))
    engine = v.GraphEngine.compile(json.loads(sys.argv[3]), v.NodeContext(), store)
    try:
        print("ok", engine.resume("t", "yes").output["log"])
    except RuntimeError as error:
        print("refused:", error)
""")


def _claimant(where, workdir, mode):
    return subprocess.Popen([sys.executable, "-c", _CLAIMANT, where, str(workdir),
                             json.dumps(GRAPH), mode],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.timeout(180)
@pytest.mark.parametrize("ending", ["finishes", "is killed"])
@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_a_resume_in_another_process_is_refused_while_the_claimant_lives(backend, ending,
                                                                         tmp_path, request):
    """A double-clicked approval served by two processes: the second is refused at once while the
    first is inside the approved node, and the first returns its result. A claimant killed with
    SIGKILL holds nothing: a later resume takes the thread over."""
    where = (request.getfixturevalue("postgres_uri") if backend == "postgres"
             else str(tmp_path / "guard.db"))
    store = (v.PostgresCheckpointStore(where, 1) if backend == "postgres"
             else v.SqliteCheckpointStore(where))
    assert v.GraphEngine.compile(GRAPH, v.NodeContext(), store).run(
        v.RunConfig(thread_id="t")).interrupted

    first = _claimant(where, tmp_path, "hold")
    deadline = time.monotonic() + 60
    while not (tmp_path / "effects").exists():
        assert time.monotonic() < deadline and first.poll() is None, first.communicate()
        time.sleep(0.01)
    second, errors = _claimant(where, tmp_path, "quick").communicate(timeout=60)
    assert second.startswith("refused:") and BUSY in second and "'t'" in second, (second, errors)

    if ending == "finishes":
        (tmp_path / "release").touch()
        out, errors = first.communicate(timeout=60)
        assert out.strip() == "ok ['sibling', 'ask', 'after']", errors
        assert len((tmp_path / "effects").read_text().split()) == 1
    else:
        first.kill()  # SIGKILL: the process cleans nothing up
        assert first.wait(timeout=30) == -9
        out, errors = _claimant(where, tmp_path, "quick").communicate(timeout=60)
        assert out.strip() == "ok ['sibling', 'ask', 'after']", errors
        # The killed claimant's node had started; the resume that took over ran it again.
        assert len((tmp_path / "effects").read_text().split()) == 2
    assert store.load_latest("t").channel_values["log"] == ["sibling", "ask", "after"]
    assert _one_line(store)
