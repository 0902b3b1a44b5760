"""Every blocking call that waits on a store, a lock or a server lets other Python threads run
meanwhile and ends at Ctrl-C with KeyboardInterrupt, long before the wait's own bound (a SQLite
write lock held by another process, a PostgreSQL server or model server that accepts and never
answers). Inside a run, the run's deadline and its cancel end the same waits, on the run's own
thread and on a worker thread, and the run says which ended it.

Each case runs in a child process: its setup, then (once this process has made the wait
certain: a write lock held, a relay frozen) the call, while a ticker thread counts. This process
sends SIGINT half a second into the call.
"""

import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
from urllib.parse import urlsplit

import pytest
from relay_process import Relay

HERE = os.path.dirname(os.path.abspath(__file__))
RUNTIME_CONTEXT = os.path.join(os.path.dirname(HERE), "runtime_context")

HARNESS = """
import signal, socket, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {runtime_context!r})
import vantorel_engine as v

ticks, counting = 0, False

def tick():
    global ticks
    while True:
        time.sleep(0.01)
        if counting:
            ticks += 1

threading.Thread(target=tick, daemon=True).start()

def silent_listener():
    listener = socket.create_server(("127.0.0.1", 0))
    held = []
    def accept():
        while True:
            held.append(listener.accept()[0])  # read nothing, answer nothing
    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]

class Append:
    def __init__(self, name):
        self.name = name
    def run(self, input):
        return v.ChannelWrite("log", [self.name])

v.NodeFactory.register_type("waits_append", lambda name, config, ctx: Append(name))
GRAPH = {{
    "name": "waits",
    "channels": {{"log": {{"reducer": "append", "default": []}}}},
    "nodes": {{"a": {{"type": "waits_append"}}}},
    "edges": [{{"from": "__start__", "to": "a"}}, {{"from": "a", "to": "__end__"}}],
}}
path, uri = sys.argv[1], sys.argv[2]
{setup}
print("ready", flush=True)
sys.stdin.readline()
{before}
counting = True
print("waiting", flush=True)
try:
    {call}
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
except Exception as error:
    outcome = "failed: " + str(error).replace("\\n", " ")
counting = False
print(outcome, ticks, flush=True)
"""

ENGINE = "engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), v.SqliteCheckpointStore(path)); " \
         "engine.run(v.RunConfig(thread_id='t'))"
DISPATCH = ("from rc_helpers import OWNER, window_epoch\n"
            "provider = v.OpenAIProvider(api_key='k', base_url=f'http://127.0.0.1:{silent_listener()}/v1', "
            "allow_insecure_loopback=True)\n"
            "context = v.InMemoryContextStore()\n"
            "epoch = window_epoch(context, 2)\n"
            "params = v.CompletionParams(model='m', messages=[v.ChatMessage(role='user', content='hi')])\n"
            "_, assembly = v.RuntimeTurnAssembler(context).assemble(OWNER, epoch, params)")

# name -> (what holds the wait: "sqlite", "postgres" or None, setup, before the call, the call)
CASES = {
    "sqlite update_state": ("sqlite", ENGINE, "", "engine.update_state('t', {'log': ['x']})"),
    "sqlite fork": ("sqlite", ENGINE, "", "engine.fork('t', 'copy')"),
    "sqlite run": ("sqlite", ENGINE, "", "engine.run(v.RunConfig(thread_id='t2'))"),
    "sqlite get_state beside a waiting run": (
        "sqlite", ENGINE,
        "threading.Thread(target=lambda: engine.run(v.RunConfig(thread_id='t2')), daemon=True).start(); "
        "time.sleep(0.3)",
        "engine.get_state('t')"),
    "sqlite checkpoint save": (
        "sqlite", "store = v.SqliteCheckpointStore(path); c = v.Checkpoint(); "
        "c.id = v.Checkpoint.generate_id(); c.thread_id = 't'",
        "", "store.save(c)"),
    "sqlite checkpoint store constructor": ("sqlite", "v.SqliteCheckpointStore(path)", "",
                                            "v.SqliteCheckpointStore(path)"),
    "sqlite context store constructor": ("sqlite", "v.SQLiteContextStore(path)", "", "v.SQLiteContextStore(path)"),
    "sqlite dispatch store constructor": ("sqlite", "v.SQLiteProviderDispatchReceiptStore(path)", "",
                                          "v.SQLiteProviderDispatchReceiptStore(path)"),
    "postgres constructor on a silent server": (
        None, "port = silent_listener()", "",
        "v.PostgresCheckpointStore(f'host=127.0.0.1 port={port} dbname=d user=u connect_timeout=60', 1)"),
    "postgres list on a silent server": ("postgres", "store = v.PostgresCheckpointStore(uri, 1)", "",
                                         "store.list('t')"),
    "dispatch on a silent server": (
        None, DISPATCH, "",
        "v.ControlledProvider(provider, v.InMemoryProviderDispatchReceiptStore(), 'b').dispatch('d1', assembly, params)"),
    "invoke on a silent server": (
        None, DISPATCH + "\nctl = v.RuntimeInterpositionController(provider, context, "
        "v.InMemoryProviderDispatchReceiptStore(), 'b'); ctl.activate(OWNER, epoch)",
        "", "ctl.invoke(params)"),
}


# A run stopped from within: its deadline a second in, or its token cancelled a second in (on a
# worker thread, which never hears SIGINT).
STOPPED_RUN = """
def deadline_run(engine, config):
    engine.run(config, v.RunMetadata(1000))

def cancelled_run_on_a_worker(engine, config):
    config.cancel_token = v.CancelToken()
    threading.Timer(1.0, config.cancel_token.cancel).start()
    failed = []
    def work():
        try:
            engine.run(config)
        except Exception as error:
            failed.append(error)
    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    if failed:
        raise failed[0]
"""
SQLITE_ENGINE = STOPPED_RUN + "engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), v.SqliteCheckpointStore(path))"
POSTGRES_ENGINE = STOPPED_RUN + ("engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), "
                                 "v.PostgresCheckpointStore(uri, 1))")
MODEL_ENGINE = STOPPED_RUN + (
    "provider = v.SchemaProvider('openai', api_key='k', base_url_override=f'http://127.0.0.1:{{silent_listener()}}', "
    "allow_insecure_loopback=True, prefer_libcurl={libcurl}, timeout_seconds=60, default_model='m')\n"
    "engine = v.GraphEngine.compile({{'channels': {{'messages': {{'reducer': 'append'}}}}, "
    "'nodes': {{'model': {{'type': 'llm_call'}}}}, "
    "'edges': [{{'from': '__start__', 'to': 'model'}}, {{'from': 'model', 'to': '__end__'}}]}}, "
    "v.NodeContext(provider=provider))")
MODEL_INPUT = "input={'messages': [{'role': 'user', 'content': 'hi'}]}"

# name -> (what holds the wait, setup, the call, how the run ends)
STOPPED_CASES = {
    "deadline: model call on a silent server": (
        None, MODEL_ENGINE.format(libcurl=False), f"deadline_run(engine, v.RunConfig(thread_id='t2', {MODEL_INPUT}))",
        "run timed out"),
    "deadline: model call on a silent server, over libcurl": (
        None, MODEL_ENGINE.format(libcurl=True), f"deadline_run(engine, v.RunConfig(thread_id='t2', {MODEL_INPUT}))",
        "run timed out"),
    "token on a worker: model call on a silent server": (
        None, MODEL_ENGINE.format(libcurl=False),
        f"cancelled_run_on_a_worker(engine, v.RunConfig(thread_id='t2', {MODEL_INPUT}))", "run cancelled"),
    "deadline: held sqlite file": (
        "sqlite", SQLITE_ENGINE, "deadline_run(engine, v.RunConfig(thread_id='t2'))", "run timed out"),
    "token on a worker: held sqlite file": (
        "sqlite", SQLITE_ENGINE, "cancelled_run_on_a_worker(engine, v.RunConfig(thread_id='t2'))", "run cancelled"),
    "deadline: postgres table lock": (
        "postgres lock", POSTGRES_ENGINE, "deadline_run(engine, v.RunConfig(thread_id='t2'))", "run timed out"),
    "token on a worker: postgres table lock": (
        "postgres lock", POSTGRES_ENGINE, "cancelled_run_on_a_worker(engine, v.RunConfig(thread_id='t2'))",
        "run cancelled"),
}


class TableLock:
    """A psql session holding the checkpoint table's ACCESS EXCLUSIVE lock until closed."""

    def __init__(self, uri):
        bindir = os.environ.get("VANTOREL_TEST_POSTGRES_BIN", "")
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        self.process = subprocess.Popen(
            [os.path.join(bindir, "psql") if bindir else "psql", "-X", "-q", "-t", "-A", "-d", uri,
             "-c", "BEGIN; LOCK TABLE vantorel_checkpoints IN ACCESS EXCLUSIVE MODE; SELECT 'locked';",
             "-c", "SELECT pg_sleep(600);"],
            stdout=subprocess.PIPE, text=True, env=env)
        assert self.process.stdout.readline().strip() == "locked"

    def close(self):
        self.process.kill()
        self.process.wait()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", list(STOPPED_CASES))
def test_a_runs_deadline_or_cancel_ends_a_wait_inside_it(case, tmp_path, request):
    holder, setup, call, ending = STOPPED_CASES[case]
    path, uri, lock = str(tmp_path / "store.db"), "", None
    if holder == "postgres lock":
        uri = request.getfixturevalue("postgres_uri")
    script = HARNESS.format(runtime_context=RUNTIME_CONTEXT, setup=setup, before="", call=call)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), path, uri],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.communicate(timeout=30)
        if holder == "sqlite":
            lock = sqlite3.connect(path, isolation_level=None, timeout=0)
            lock.execute("BEGIN IMMEDIATE")
        elif holder == "postgres lock":
            lock = TableLock(uri)
        child.stdin.write("go\n")
        child.stdin.flush()
        # Held for as long as the child lives, and the model server never answers: only the
        # run's own stop ends the wait (SQLite's own bound, 10 s, would end it as "locked").
        out, err = child.communicate(timeout=40)
    finally:
        if lock is not None:
            lock.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    outcome, _, ticks = out.strip().splitlines()[-1].rpartition(" ")
    assert outcome.startswith("failed: vantorel: " + ending), (out, err)
    assert int(ticks) >= 5, (out, err)


@pytest.mark.timeout(90)
@pytest.mark.parametrize("case", list(CASES))
def test_a_wait_lets_other_threads_run_and_ends_at_ctrl_c(case, tmp_path, request):
    holder, setup, before, call = CASES[case]
    path, uri, relay, lock = str(tmp_path / "store.db"), "", None, None
    if holder == "postgres":
        postgres_uri = request.getfixturevalue("postgres_uri")
        server_port = urlsplit(postgres_uri).port
        relay = Relay(server_port)
        uri = postgres_uri.replace(f":{server_port}/", f":{relay.port}/")
    script = HARNESS.format(runtime_context=RUNTIME_CONTEXT, setup=setup, before=before, call=call)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), path, uri],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.communicate(timeout=30)
        if holder == "sqlite":
            # Another process's write lock, held until the case ends.
            lock = sqlite3.connect(path, isolation_level=None, timeout=0)
            lock.execute("BEGIN IMMEDIATE")
        elif holder == "postgres":
            assert relay.command("freeze") == "frozen"
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline() == "waiting\n", child.communicate(timeout=30)
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if lock is not None:
            lock.close()
        if child.poll() is None:
            child.kill()
            child.wait()
        if relay is not None:
            relay.close()
    outcome, _, ticks = out.strip().rpartition(" ")
    assert outcome == "interrupted", (out, err)
    # Half a second of a 10 ms ticker: a thread held off by the GIL ticks once at most.
    assert int(ticks) >= 5, (out, err)


# Every wait of a run on a PostgreSQL store that stops answering (a relay frozen in front of it):
# taking the thread's claim, reading the checkpoint to resume from, saving, and what follows the
# stop (a save given up, the claim's release, which never waits). The relay is frozen before the
# call for the first two; for the others, while the run's node holds (the node then waits for
# the stop itself in the "release" row). Each ends at the run's deadline, its cancel and Ctrl-C,
# long before a reconnect would give up (connect_timeout=20).
CLAIMED_RUN = """
import os
workdir = os.path.dirname(path)

def in_node(input):
    open(os.path.join(workdir, "in-node"), "w").close()
    while not os.path.exists(os.path.join(workdir, "frozen")):
        time.sleep(0.01)
    if os.path.exists(os.path.join(workdir, "hold")):
        while not (input.ctx.cancel_token and input.ctx.cancel_token.is_cancelled()):
            if input.ctx.deadline_remaining_ms == 0:
                time.sleep(0.05)  # past the deadline
                break
            time.sleep(0.01)

class Gate:
    def __init__(self, name):
        self.name = name
    def run(self, input):
        if os.path.exists(os.path.join(workdir, "gate")):
            in_node(input)
        return v.ChannelWrite("log", [self.name])

v.NodeFactory.register_type("waits_gate", lambda name, config, ctx: Gate(name))
store = v.PostgresCheckpointStore(uri, 1)
engine = v.GraphEngine.compile(dict(GRAPH, nodes={"a": {"type": "waits_gate"}}), v.NodeContext(), store)
engine.run(v.RunConfig(thread_id="t"))  # the claims session is open; a checkpoint to resume from
checkpoint = store.list("t", 1)[0].id

def stopped(how, call):
    config = v.RunConfig(thread_id="t" if call == "resume_from" else "t2")
    metadata = v.RunMetadata(1000) if how == "deadline" else v.RunMetadata()
    if how == "cancel":
        config.cancel_token = v.CancelToken()
        threading.Timer(1.0, config.cancel_token.cancel).start()
    if call == "resume_from":
        return engine.resume_from(config, checkpoint, None, metadata)
    return engine.run(config, metadata)
"""

WAITS = {"claim": ("run", ""), "read": ("resume_from", ""), "save": ("run", "gate"),
         "release": ("run", "gate hold")}
STOPS = {"deadline": "failed: vantorel: run timed out", "cancel": "failed: vantorel: run cancelled",
         "ctrl-c": "interrupted"}


@pytest.mark.timeout(90)
@pytest.mark.parametrize("stop", list(STOPS))
@pytest.mark.parametrize("wait", list(WAITS))
def test_every_wait_of_a_run_on_a_silent_server_ends_at_its_stop(wait, stop, tmp_path, postgres_uri):
    call, files = WAITS[wait]
    server_port = urlsplit(postgres_uri).port
    relay = Relay(server_port)
    uri = postgres_uri.replace(f":{server_port}/", f":{relay.port}/") + "?connect_timeout=20"
    before = "; ".join(f"open(os.path.join(workdir, {name!r}), 'w').close()" for name in files.split())
    script = HARNESS.format(runtime_context=RUNTIME_CONTEXT, setup=CLAIMED_RUN, before=before or "pass",
                            call=f"stopped({stop!r}, {call!r})")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), str(tmp_path / "unused.db"), uri],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.communicate(timeout=30)
        if not files:
            assert relay.command("freeze") == "frozen"
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline() == "waiting\n", child.communicate(timeout=30)
        if files:
            deadline = time.monotonic() + 30
            while not (tmp_path / "in-node").exists():
                assert time.monotonic() < deadline and child.poll() is None
                time.sleep(0.01)
            assert relay.command("freeze") == "frozen"
            (tmp_path / "frozen").touch()
        if stop == "ctrl-c":
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=40)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        relay.close()
    outcome, _, ticks = out.strip().splitlines()[-1].rpartition(" ")
    assert outcome.startswith(STOPS[stop]), (out, err)
    # 10 ms ticks: well within the 20 s a reconnect would take, and never held off by the GIL.
    assert 5 <= int(ticks) < 800, (out, err)
    print(f"{wait} / {stop}: ended after {int(ticks) * 10} ms")


@pytest.mark.timeout(60)
def test_a_cancelled_async_run_leaves_the_store_queue_at_once(tmp_path):
    """Two asynchronous runs on one SQLite store, whose calls take turns on its one I/O thread:
    run A waits there for another process's write lock (up to SQLite's 10 s); run B, its call
    queued behind A's, is cancelled and ends at once, and A goes on once the lock is let go."""
    import asyncio

    import vantorel_engine as v

    class Append:
        def run(self, input):
            return v.ChannelWrite("log", ["a"])

    v.NodeFactory.register_type("queued_append", lambda name, config, ctx: Append())
    graph = {"channels": {"log": {"reducer": "append", "default": []}},
             "nodes": {"a": {"type": "queued_append"}},
             "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
    path = str(tmp_path / "store.db")
    engine = v.GraphEngine.compile(graph, v.NodeContext(), v.SqliteCheckpointStore(path))

    async def race():
        lock = sqlite3.connect(path, isolation_level=None, timeout=0)
        lock.execute("BEGIN IMMEDIATE")
        first = asyncio.ensure_future(engine.run_async(v.RunConfig(thread_id="a")))
        await asyncio.sleep(0.5)
        config = v.RunConfig(thread_id="b")
        config.cancel_token = v.CancelToken()
        second = asyncio.ensure_future(engine.run_async(config))
        await asyncio.sleep(0.5)
        assert not first.done() and not second.done()
        cancelled_at = time.monotonic()
        config.cancel_token.cancel()
        with pytest.raises(Exception, match="run cancelled"):
            await second
        waited = time.monotonic() - cancelled_at
        assert not first.done()  # still behind the lock
        lock.execute("ROLLBACK")
        lock.close()
        assert (await first).output["log"] == ["a"]
        return waited

    waited = asyncio.run(race())
    assert waited < 5, waited  # SQLite's own bound, which held it before, is 10 s
    print(f"queued store call of a cancelled run: ended {waited * 1000:.0f} ms after the cancel")
