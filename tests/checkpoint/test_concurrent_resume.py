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
# until the file "release" appears (or goes on at once with "quick"). With "hold-fork" the node
# first forks a helper (as multiprocessing does by default) that lives until "helper-stop"
# appears, and writes the helper's pid to "helper-pid".
_CLAIMANT = textwrap.dedent("""
    import json, multiprocessing, os, sys, time
    import vantorel_engine as v

    where, workdir, mode = sys.argv[1], sys.argv[2], sys.argv[4]

    def helper():
        while not os.path.exists(os.path.join(workdir, "helper-stop")):
            time.sleep(0.05)

    class Node:
        def __init__(self, name):
            self.name = name
        def run(self, input):
            if self.name == "ask":
                if input.ctx.resume_value is None:
                    raise v.NodeInterrupt("approve?")
                if mode == "hold-fork":
                    forked = multiprocessing.get_context("fork").Process(target=helper)
                    forked.start()
                    with open(os.path.join(workdir, "helper-pid"), "w") as f:
                        f.write(str(forked.pid))
                with open(os.path.join(workdir, "effects"), "a") as f:
                    f.write(f"{os.getpid()}\\n")
                while mode != "quick" and not os.path.exists(os.path.join(workdir, "release")):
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


def _advisory_holders(postgres_uri):
    """The pid of the session holding each advisory lock in the test's database."""
    bindir = os.environ.get("VANTOREL_TEST_POSTGRES_BIN", "")
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    out = subprocess.run(
        [os.path.join(bindir, "psql") if bindir else "psql", "-X", "-At", "-d", postgres_uri, "-c",
         "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
         "database = (SELECT oid FROM pg_database WHERE datname = current_database())"],
        check=True, capture_output=True, text=True, timeout=60, env=env).stdout
    return [int(pid) for pid in out.split()]


def _wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


# How the first claimant's claim is tested while it is inside the approved node: the claimant's
# process is left alone, killed (SIGKILL: nothing is cleaned up), killed while a helper it forked
# lives on, or left alone while the server ends its claims session (an operator's
# pg_terminate_backend, or the database's idle_session_timeout).
ENDINGS = ["finishes", "is killed", "is killed while its forked helper lives",
           "has its session terminated", "idles past idle_session_timeout"]


@pytest.mark.timeout(180)
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_a_resume_in_another_process_is_refused_while_the_claimant_lives(backend, ending,
                                                                         tmp_path, request):
    """A double-clicked approval served by two processes: the second is refused at once while the
    first is inside the approved node, whatever the server does to the first one's session, and
    the first returns its result. A claimant killed with SIGKILL holds nothing, also while a
    helper it forked lives: a later resume takes the thread over."""
    session = ending in ("has its session terminated", "idles past idle_session_timeout")
    if session and backend == "sqlite":
        pytest.skip("a SQLite claim has no server session")
    where = (request.getfixturevalue("postgres_uri") if backend == "postgres"
             else str(tmp_path / "guard.db"))
    if ending == "idles past idle_session_timeout":
        database = where.rsplit("/", 1)[1]
        request.getfixturevalue("postgres_admin")(f"ALTER DATABASE {database} SET idle_session_timeout = '300ms'")
    store = (v.PostgresCheckpointStore(where, 1) if backend == "postgres"
             else v.SqliteCheckpointStore(where))
    assert v.GraphEngine.compile(GRAPH, v.NodeContext(), store).run(
        v.RunConfig(thread_id="t")).interrupted

    forks = ending == "is killed while its forked helper lives"
    first = _claimant(where, tmp_path, "hold-fork" if forks else "hold")
    _wait_for(lambda: (tmp_path / "effects").exists() or first.poll() is not None,
              "the first claimant never reached its node")
    assert first.poll() is None, first.communicate()
    if ending == "has its session terminated":
        [holder] = _advisory_holders(where)
        request.getfixturevalue("postgres_sql")(f"SELECT pg_terminate_backend({holder})")
        # Taken again on a new session of the same claimant.
        _wait_for(lambda: set(_advisory_holders(where)) - {holder}, "the claim was not taken again")
    elif ending == "idles past idle_session_timeout":
        time.sleep(1.5)
    second, errors = _claimant(where, tmp_path, "quick").communicate(timeout=60)
    assert second.startswith("refused:") and BUSY in second and "'t'" in second, (second, errors)

    try:
        if ending.startswith("is killed"):
            first.kill()  # SIGKILL: the process cleans nothing up
            assert first.wait(timeout=30) == -9
            out, errors = _claimant(where, tmp_path, "quick").communicate(timeout=60)
            assert out.strip() == "ok ['sibling', 'ask', 'after']", errors
            # The killed claimant's node had started; the resume that took over ran it again.
            assert len((tmp_path / "effects").read_text().split()) == 2
        else:
            (tmp_path / "release").touch()
            out, errors = first.communicate(timeout=60)
            assert out.strip() == "ok ['sibling', 'ask', 'after']", errors
            assert len((tmp_path / "effects").read_text().split()) == 1
    finally:
        (tmp_path / "helper-stop").touch()
    if forks:
        helper = int((tmp_path / "helper-pid").read_text())
        _wait_for(lambda: not os.path.exists(f"/proc/{helper}") or
                  open(f"/proc/{helper}/stat").read().split()[2] == "Z", "the helper did not end")
    assert store.load_latest("t").channel_values["log"] == ["sibling", "ask", "after"]
    assert _one_line(store)


TAKE_OVER = """
DO $$
DECLARE key bigint;
BEGIN
  SELECT (classid::bigint << 32) | objid::bigint INTO key FROM pg_locks
   WHERE locktype = 'advisory' AND granted
     AND database = (SELECT oid FROM pg_database WHERE datname = current_database());
  PERFORM pg_terminate_backend({holder});
  LOOP
    EXIT WHEN pg_try_advisory_lock(key);
  END LOOP;
END $$;
"""


@pytest.mark.timeout(120)
def test_a_claimant_whose_session_ended_and_whose_thread_was_taken_stops_before_acting(
        tmp_path, postgres_uri, postgres_sql):
    """The server ends the claims session and another session takes the thread's lock before the
    claimant can take it again: the claimant learns it before its next save and stops, having
    saved nothing more; the thread stays with the new holder until it lets go."""
    store = v.PostgresCheckpointStore(postgres_uri, 1)
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    assert engine.run(v.RunConfig(thread_id="t")).interrupted
    paused = store.load_latest("t").channel_values["log"]

    first = _claimant(postgres_uri, tmp_path, "hold")
    _wait_for(lambda: (tmp_path / "effects").exists() or first.poll() is not None,
              "the claimant never reached its node")
    [holder] = _advisory_holders(postgres_uri)
    bindir = os.environ.get("VANTOREL_TEST_POSTGRES_BIN", "")
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    taker = subprocess.Popen(
        [os.path.join(bindir, "psql") if bindir else "psql", "-X", "-q", "-At", "-d", postgres_uri,
         "-c", TAKE_OVER.format(holder=holder), "-c", "SELECT 'taken'", "-c", "SELECT pg_sleep(600)"],
        stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert taker.stdout.readline().strip() == "taken"
        (tmp_path / "release").touch()
        out, errors = first.communicate(timeout=60)
        assert out.startswith("refused:") and "ended the session that held" in out, (out, errors)
        assert len((tmp_path / "effects").read_text().split()) == 1
        assert store.load_latest("t").channel_values["log"] == paused
        out, errors = _claimant(postgres_uri, tmp_path, "quick").communicate(timeout=60)
        assert out.startswith("refused:") and BUSY in out, (out, errors)
    finally:
        # Its session sleeps in pg_sleep, which does not notice its client going.
        for pid in _advisory_holders(postgres_uri):
            postgres_sql(f"SELECT pg_terminate_backend({pid})")
        taker.kill()
        taker.wait()
    _wait_for(lambda: not _advisory_holders(postgres_uri), "the taker's lock outlived its session")
    out, errors = _claimant(postgres_uri, tmp_path, "quick").communicate(timeout=60)
    assert out.strip() == "ok ['sibling', 'ask', 'after']", errors
    assert _one_line(store)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("stop", ["deadline", "cancel"])
def test_one_runs_stop_releases_its_own_claim_and_no_other(stop, postgres_uri):
    """Two runs of one store hold two claims on its one claims session; the one that is stopped
    gives up its own, and the other's stays held: another store (another session) is refused
    its thread."""
    release = threading.Event()
    in_node = threading.Barrier(3)

    class Holding:
        def __init__(self, name):
            self.name = name

        def run(self, input):
            if self.name == "after":
                return v.ChannelWrite("log", ["after"])
            in_node.wait(30)
            while not release.is_set():
                token = input.ctx.cancel_token
                if (token is not None and token.is_cancelled()) or input.ctx.deadline_remaining_ms == 0:
                    break
                time.sleep(0.01)
            return v.ChannelWrite("log", ["held"])

    v.NodeFactory.register_type("holding_node", lambda name, config, ctx: Holding(name))
    graph = {"channels": {"log": {"reducer": "append", "default": []}},
             "nodes": {"hold": {"type": "holding_node"}, "after": {"type": "holding_node"}},
             "edges": [{"from": "__start__", "to": "hold"}, {"from": "hold", "to": "after"},
                       {"from": "after", "to": "__end__"}]}
    store = v.PostgresCheckpointStore(postgres_uri, 2)
    engine = v.GraphEngine.compile(graph, v.NodeContext(), store)
    outcomes = {}

    def run(thread, config, metadata):
        try:
            outcomes[thread] = engine.run(config, metadata).output["log"]
        except RuntimeError as error:
            outcomes[thread] = str(error)

    stopped = v.RunConfig(thread_id="stopped")
    stopped.cancel_token = v.CancelToken()
    runs = [threading.Thread(target=run, args=("kept", v.RunConfig(thread_id="kept"), v.RunMetadata()),
                             daemon=True),
            threading.Thread(target=run, args=("stopped", stopped,
                                               v.RunMetadata(1500) if stop == "deadline" else v.RunMetadata()),
                             daemon=True)]
    for t in runs:
        t.start()
    try:
        in_node.wait(30)
        assert len(_advisory_holders(postgres_uri)) == 2
        if stop == "cancel":
            stopped.cancel_token.cancel()
        runs[1].join(30)
        assert ("timed out" if stop == "deadline" else "cancelled") in outcomes["stopped"], outcomes
        _wait_for(lambda: len(_advisory_holders(postgres_uri)) == 1, "the stopped run kept its claim")
        other = v.GraphEngine.compile(graph, v.NodeContext(), v.PostgresCheckpointStore(postgres_uri, 1))
        with pytest.raises(RuntimeError, match=BUSY):
            other.run(v.RunConfig(thread_id="kept"))
    finally:
        release.set()
    runs[0].join(30)
    assert outcomes["kept"] == ["held", "after"]
