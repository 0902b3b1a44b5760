"""Processes killed around a dispatch, and processes racing on one journal: a dispatch killed
before it settled is not sent again until the caller reconciles it; one that settled is answered
from the reply the journal kept, in any later process, without a second call."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

import vantorel_engine as v

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs an agent graph with interposed dispatch on SQLite stores; the provider kills the process
# in the middle of the model call, after the receipt was persisted.
SCRIPT = textwrap.dedent("""
    import os, signal, sys
    sys.path.insert(0, {here!r})
    from rc_helpers import OWNER, window_epoch
    import vantorel_engine as v

    folder, mode = sys.argv[1], sys.argv[2]

    class Provider(v.Provider):
        def complete(self, params):
            if mode == "crash":
                os.kill(os.getpid(), signal.SIGKILL)
            print("PROVIDER CALLED", flush=True)
            reply = v.ChatCompletion()
            reply.message = v.ChatMessage(role="assistant", content="done")
            return reply
        def get_name(self):
            return "p"

    context = v.SQLiteContextStore(os.path.join(folder, "context.db"))
    journal = v.SQLiteProviderDispatchReceiptStore(os.path.join(folder, "dispatch.db"))
    if mode in ("crash", "crash-after-settle"):
        window_epoch(context, 2)
    rng = context.snapshot_history(v.ContextStoreFeed(OWNER, "feed-1"), 1, 2)
    from rc_helpers import epoch
    graph = {{"name": "g", "channels": {{"messages": {{"reducer": "append"}}}},
             "nodes": {{"model": {{"type": "llm_call"}}}},
             "edges": [{{"from": v.START_NODE, "to": "model"}}, {{"from": "model", "to": v.END_NODE}}]}}
    provider = Provider()
    engine = v.GraphEngine.compile(graph, v.NodeContext(provider=provider, model="m"),
                                   v.SqliteCheckpointStore(os.path.join(folder, "checkpoints.db")))
    ctl = v.RuntimeInterpositionController(provider, context, journal, "binding-1")
    ctl.activate(OWNER, epoch(rng.digest, 1, 2))
    if mode == "crash-after-settle":
        # Killed once the reply is settled in the journal, before the step's checkpoint is saved.
        data = v.HookDefinitionData()
        data.definition_id, data.target_id = "kill", "kill"
        data.phase = v.HookPhase.AfterProviderResponse
        ctl.set_hook_runtime(v.create_hook_runtime(
            [v.HookDefinition.create(data)], {{"kill": lambda *a: os.kill(os.getpid(), signal.SIGKILL)}}))
    engine.set_runtime_interposition(ctl)
    config = v.RunConfig(thread_id="t1", input={{"messages": [{{"role": "user", "content": "hi"}}]}})
    if mode == "reconcile":
        import sqlite3
        with sqlite3.connect(os.path.join(folder, "dispatch.db")) as db:
            (dispatch_id, receipt_text), = db.execute(
                "SELECT dispatch_id, receipt FROM vantorel_dispatch_receipts").fetchall()
        receipt = v.ProviderDispatchReceipt.parse(receipt_text)
        data = v.ProviderDispatchOutcomeReceiptData()
        data.dispatch_id, data.dispatch_receipt_id = dispatch_id, receipt.id
        data.state, data.error = v.ProviderDispatchState.Failed, "lost in a crash; checked: never billed"
        assert journal.settle(dispatch_id, v.ProviderDispatchOutcomeReceipt.create(data)) == \\
            v.ProviderDispatchOutcomePutResult.Stored
    try:
        if mode == "resume-streamed":
            result = engine.run_stream(config, lambda event: None)
        else:
            result = engine.run(config)
        print("RESULT", result.output["messages"][-1]["content"], flush=True)
    except Exception as e:
        print("ERROR", type(e).__name__, e, flush=True)
""")


def run(folder, mode):
    script = os.path.join(folder, "crash_run.py")
    with open(script, "w") as f:
        f.write(SCRIPT.format(here=HERE))
    return subprocess.run([sys.executable, script, folder, mode], capture_output=True, text=True,
                          timeout=120)


def dispatch_states(folder):
    import sqlite3
    with sqlite3.connect(os.path.join(folder, "dispatch.db")) as db:
        return [row[0] for row in db.execute("SELECT outcome_state FROM vantorel_dispatch_receipts")]


@pytest.mark.parametrize("resume", ["resume", "resume-streamed"])
def test_killed_after_the_reply_settled_resumes_from_the_journal(tmp_path, resume):
    folder = str(tmp_path)
    crashed = run(folder, "crash-after-settle")
    assert crashed.returncode == -signal.SIGKILL, crashed.stderr
    assert "PROVIDER CALLED" in crashed.stdout
    assert dispatch_states(folder) == [int(v.ProviderDispatchState.Succeeded)]

    # Resumed streaming, the same call asks for its reply in the streamed form.
    resumed = run(folder, resume)
    assert "PROVIDER CALLED" not in resumed.stdout, resumed.stdout + resumed.stderr
    assert "RESULT done" in resumed.stdout, resumed.stdout + resumed.stderr
    assert dispatch_states(folder) == [int(v.ProviderDispatchState.Succeeded)]


def test_killed_dispatch_is_not_resent_until_reconciled(tmp_path):
    folder = str(tmp_path)
    crashed = run(folder, "crash")
    assert crashed.returncode == -signal.SIGKILL, crashed.stderr
    assert dispatch_states(folder) == [None]  # persisted, never settled

    resumed = run(folder, "resume")
    assert "PROVIDER CALLED" not in resumed.stdout, resumed.stdout + resumed.stderr
    assert "AdmittedPending" in resumed.stdout and "not sent again" in resumed.stdout
    assert dispatch_states(folder) == [None]

    reconciled = run(folder, "reconcile")
    assert "PROVIDER CALLED" in reconciled.stdout, reconciled.stdout + reconciled.stderr
    assert "RESULT done" in reconciled.stdout
    assert sorted(dispatch_states(folder)) == sorted([int(v.ProviderDispatchState.Failed),
                                                      int(v.ProviderDispatchState.Succeeded)])


# Dispatches the ids its plan names, in order, through a ControlledProvider on a shared SQLite
# journal and prints one JSON line per provider call and per answer. With name "replay" the
# provider fails the test when it is called.
DISPATCHER = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import vantorel_engine as v
    from rc_helpers import OWNER, window_epoch

    path, name, plan = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    ids = plan.get("ids") or [f"{plan['prefix']}{i}" for i in range(plan["count"])]
    if plan.get("reverse"):
        ids.reverse()
    current = None

    class Provider(v.Provider):
        def complete(self, params):
            if name == "replay":
                raise AssertionError("the provider was called again")
            print(json.dumps(["called", current]), flush=True)
            reply = v.ChatCompletion()
            reply.message = v.ChatMessage(role="assistant", content=f"{name}:{current}")
            reply.usage.prompt_tokens = 7
            return reply
        def get_name(self):
            return "p"

    store = v.InMemoryContextStore()
    params = v.CompletionParams(model="m", messages=[v.ChatMessage(role="user", content="hi")])
    _, assembly = v.RuntimeTurnAssembler(store).assemble(OWNER, window_epoch(store, 2), params)
    cp = v.ControlledProvider(Provider(), v.SQLiteProviderDispatchReceiptStore(path), "binding-1")
    for current in ids:
        try:
            reply = cp.dispatch(current, assembly, params)
            assert reply.usage.prompt_tokens == 7
            print(json.dumps(["reply", current, reply.message.content]), flush=True)
        except Exception as e:
            print(json.dumps(["error", current, str(e)]), flush=True)
""")


def dispatcher(path, name, plan):
    import json
    return subprocess.Popen([sys.executable, "-c", DISPATCHER, HERE, path, name, json.dumps(plan)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def replay(path, ids):
    """What a new process gets for `ids` from the journal alone."""
    import json
    out, err = dispatcher(path, "replay", {"ids": list(ids)}).communicate(timeout=60)
    assert err == "", err
    return [json.loads(line) for line in out.splitlines()]


def journal_rows(path):
    import sqlite3
    with sqlite3.connect(path) as db:
        return db.execute("SELECT dispatch_id, outcome_state, reply IS NOT NULL FROM vantorel_dispatch_receipts").fetchall()


@pytest.mark.timeout(120)
def test_two_processes_racing_on_one_journal_call_each_dispatch_once(tmp_path):
    import json
    path = str(tmp_path / "dispatch.db")
    v.SQLiteProviderDispatchReceiptStore(path)
    racers = [dispatcher(path, "a", {"prefix": "d", "count": 30}),
              dispatcher(path, "b", {"prefix": "d", "count": 30, "reverse": True})]
    lines = []
    for racer in racers:
        out, err = racer.communicate(timeout=90)
        assert racer.returncode == 0, err
        lines += [json.loads(line) for line in out.splitlines()]
    called = [dispatch_id for kind, dispatch_id, *_ in lines if kind == "called"]
    ids = [f"d{i}" for i in range(30)]
    assert sorted(called) == sorted(ids)  # each dispatch reached the provider exactly once
    replies = {}
    for kind, dispatch_id, *rest in lines:
        if kind == "reply":
            assert replies.setdefault(dispatch_id, rest[0]) == rest[0], f"{dispatch_id} got two replies"
        elif kind == "error":
            # Only a dispatch the other process had admitted but not yet settled is refused.
            assert "AdmittedPending" in rest[0] and "not sent again" in rest[0], rest[0]
    assert sorted(replies) == sorted(ids)
    # A third process is answered from the journal alone.
    assert replay(path, ids) == [["reply", d, replies[d]] for d in ids]
    assert sorted(journal_rows(path)) == sorted((d, int(v.ProviderDispatchState.Succeeded), 1) for d in ids)


@pytest.mark.timeout(120)
def test_killed_dispatchers_leave_every_dispatch_whole(tmp_path):
    import json
    path = str(tmp_path / "dispatch.db")
    v.SQLiteProviderDispatchReceiptStore(path)
    for round_ in range(4):
        prefix = f"r{round_}-"
        child = dispatcher(path, "k", {"prefix": prefix, "count": 100000})
        replied = []
        while len(replied) < 10 + 7 * round_:
            kind, dispatch_id, *rest = json.loads(child.stdout.readline())
            if kind == "reply":
                replied.append((dispatch_id, rest[0]))
        child.send_signal(signal.SIGKILL)
        assert child.wait(timeout=30) == -signal.SIGKILL
        child.stdout.close()
        child.stderr.close()
        # A reply is settled with its text or not at all.
        rows = journal_rows(path)
        assert all((state is None) == (not kept) for _, state, kept in rows), rows
        in_flight = f"{prefix}{len(replied)}"
        state = v.SQLiteProviderDispatchReceiptStore(path).state(in_flight)
        S = v.ProviderDispatchState
        assert state in (S.Missing, S.AdmittedPending, S.Succeeded)
        ids = [d for d, _ in replied] + ([in_flight] if state == S.Succeeded else [])
        expected = [["reply", d, content] for d, content in replied]
        if state == S.Succeeded:
            expected.append(["reply", in_flight, f"k:{in_flight}"])
        assert replay(path, ids) == expected
