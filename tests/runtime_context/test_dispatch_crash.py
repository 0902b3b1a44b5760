"""A process killed between persisting a dispatch and settling it: the next process finds the
dispatch unsettled and does not send it again until the caller reconciles it."""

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
    if mode == "crash":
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
    engine.set_runtime_interposition(ctl)
    config = v.RunConfig(thread_id="t1", input={{"messages": [{{"role": "user", "content": "hi"}}]}})
    if mode != "crash":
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
