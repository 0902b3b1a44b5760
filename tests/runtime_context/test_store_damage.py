"""Damaged SQLite stores never read as absence: an edited column, a lost row or a flipped bit is
an error naming what cannot be vouched for, never Missing, another state, None or a shorter
history; and files of the first layout are upgraded when opened."""
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import vantorel_engine as v
from rc_helpers import FEED, OWNER, artifact, dispatch_receipt, feed_records, fill, outcome, window_epoch

S = v.ProviderDispatchState
HERE = os.path.dirname(os.path.abspath(__file__))
FEED_REF = v.ContextStoreFeed(OWNER, FEED)


class Replying(v.Provider):
    def __init__(self, fail=False):
        super().__init__()
        self.calls, self.fail = 0, fail

    def complete(self, params):
        self.calls += 1
        if self.fail:
            raise RuntimeError("upstream down")
        reply = v.ChatCompletion()
        reply.message = v.ChatMessage(role="assistant", content=f"reply to {params.messages[-1].content}")
        return reply

    def get_name(self):
        return "replying"


def params(text="hi"):
    return v.CompletionParams(model="m", messages=[v.ChatMessage(role="user", content=text)])


def assembly():
    store = v.InMemoryContextStore()
    return v.RuntimeTurnAssembler(store).assemble(OWNER, window_epoch(store, 2), params())[1]


def settle_file(path):
    """Moves everything into the database file itself, so that its bytes are all there is."""
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def make_journal(path, count):
    """d<i> by i % 4: pending, succeeded with a kept reply, failed, reconciliation required."""
    store = v.SQLiteProviderDispatchReceiptStore(path)
    ok = v.ControlledProvider(Replying(), store, "binding-1")
    failing = v.ControlledProvider(Replying(fail=True), store, "binding-1")
    receipt = assembly()
    expected = {}
    for i in range(count):
        d = f"d{i}"
        if i % 4 == 0:
            store.persist(dispatch_receipt(d))
            expected[d] = (S.AdmittedPending, None)
        elif i % 4 == 1:
            expected[d] = (S.Succeeded, ok.dispatch(d, receipt, params(d)).message.content)
        elif i % 4 == 2:
            with pytest.raises(RuntimeError):
                failing.dispatch(d, receipt, params(d))
            expected[d] = (S.Failed, None)
        else:
            r = dispatch_receipt(d)
            store.persist(r)
            store.settle(d, outcome(r, S.ReconciliationRequired))
            expected[d] = (S.ReconciliationRequired, None)
    del ok, failing, store
    settle_file(path)
    return expected


def edit(path, sql):
    with sqlite3.connect(path) as db:
        db.execute(sql)


ROW = "UPDATE vantorel_dispatch_receipts SET {} WHERE dispatch_id = 'd1'"


@pytest.mark.parametrize("sql", [
    ROW.format("outcome_state = 4"),  # the state column says Failed
    ROW.format("outcome_state = 9"),  # a state without a member
    ROW.format("outcome_state = NULL"),
    ROW.format("dispatch_id = 'dX'"),  # the row moved to another key
    "DELETE FROM vantorel_dispatch_receipts WHERE dispatch_id = 'd1'",
    ROW.format("reply = replace(reply, 'reply to', 'forged')"),
    ROW.format("binding = 'binding-2'"),
    ROW.format("receipt_id = 'sha256:' || printf('%064d', 0)"),
    ROW.format("outcome = (SELECT outcome FROM vantorel_dispatch_receipts WHERE dispatch_id = 'd2')"),
], ids=["failed", "unknown", "no-state", "moved", "deleted", "reply", "binding", "receipt-id", "other-outcome"])
def test_edited_journal_row_is_refused_by_name(tmp_path, sql):
    path = str(tmp_path / "dispatch.db")
    make_journal(path, 4)
    edit(path, sql)
    store = v.SQLiteProviderDispatchReceiptStore(path)
    for ask in (lambda: store.state("d1"), lambda: store.outcome("d1", "")):
        with pytest.raises(RuntimeError, match='cannot vouch for dispatch "d1"'):
            ask()
    provider = Replying()
    with pytest.raises(RuntimeError, match='dispatch "d1"'):
        v.ControlledProvider(provider, store, "binding-1").dispatch("d1", assembly(), params("d1"))
    assert provider.calls == 0
    assert store.state("d3") == S.ReconciliationRequired  # the other rows still answer


def test_edited_context_rows_are_refused(tmp_path):
    path = str(tmp_path / "context.db")
    store = v.SQLiteContextStore(path)
    fill(store, feed_records(3))
    kept = artifact("kept")
    store.put_artifact(OWNER, kept)
    del store
    edits = {
        "DELETE FROM vantorel_context_history WHERE sequence = 3": "does not end feed",
        "UPDATE vantorel_context_artifacts SET owner_id = 'owner-2'": "cannot be found",
        "UPDATE vantorel_context_history SET record = replace(record, 'message 2', 'forged') "
        "WHERE sequence = 2": "not that record's",
    }
    for sql, error in edits.items():
        copy = str(tmp_path / "copy.db")
        shutil.copy(path, copy)
        edit(copy, sql)
        damaged = v.SQLiteContextStore(copy)
        with pytest.raises(RuntimeError, match=error):
            damaged.get_artifact(OWNER, kept.id)
            damaged.hydrate_history(damaged.snapshot_history(FEED_REF, 1, damaged.history_head(FEED_REF).sequence))
        os.remove(copy)


# Flips single bits all over a copy of a store file and reads everything back from each copy in
# this child process; prints what was answered wrongly without an error.
SWEEP = textwrap.dedent("""
    import json, os, shutil, sys
    sys.path.insert(0, sys.argv[1])
    import vantorel_engine as v
    kind, pristine, work, expected = sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
    data = open(pristine, "rb").read()
    step = max(1, len(data) // 400)
    wrong, refused = [], 0

    def check(label, read, want):
        global refused
        try:
            got = read()
        except Exception:
            refused += 1
            return
        if got != want:
            wrong.append([label, str(got)[:80]])

    for position in range(100, len(data), step):
        flipped = bytearray(data)
        flipped[position] ^= 1 << (position % 8)
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(work + suffix):
                os.remove(work + suffix)
        open(work, "wb").write(flipped)
        at = f"bit {position % 8} of byte {position}: "
        if kind == "dispatch":
            try:
                store = v.SQLiteProviderDispatchReceiptStore(work)
            except Exception:
                refused += 1
                continue
            for d, (state, _) in expected.items():
                check(at + d, lambda: int(store.state(d)), state)
        else:
            try:
                store = v.SQLiteContextStore(work)
            except Exception:
                refused += 1
                continue
            feed = v.ContextStoreFeed(expected["owner"], expected["feed"])
            for a, text in expected["artifacts"].items():
                check(at + a, lambda: (lambda got: got and got.serialize_canonical())(store.get_artifact(expected["owner"], a)), text)
            check(at + "head", lambda: store.history_head(feed).record_id, expected["head"])
            check(at + "history", lambda: store.hydrate_history(store.snapshot_history(feed, 1, expected["count"])),
                  expected["history"])
        del store
    print(json.dumps({"wrong": wrong, "refused": refused}))
""")


def sweep(kind, path, expected, tmp_path):
    out = subprocess.run([sys.executable, "-c", SWEEP, HERE, kind, path, str(tmp_path / "work.db"),
                          json.dumps(expected)], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.timeout(300)
def test_flipped_bits_never_make_a_dispatch_missing_or_change_its_state(tmp_path):
    path = str(tmp_path / "dispatch.db")
    expected = {d: (int(state), reply) for d, (state, reply) in make_journal(path, 120).items()}
    result = sweep("dispatch", path, {d: [s, r] for d, (s, r) in expected.items()}, tmp_path)
    assert result["wrong"] == []
    assert result["refused"] > 0  # the flips did land on the rows


@pytest.mark.timeout(300)
def test_flipped_bits_never_hide_artifacts_or_shorten_a_feed(tmp_path):
    path = str(tmp_path / "context.db")
    store = v.SQLiteContextStore(path)
    records = feed_records(40)
    fill(store, records)
    artifacts = [artifact(f"artifact {i} " + "x" * (i * 7)) for i in range(60)]
    for a in artifacts:
        store.put_artifact(OWNER, a)
    history = store.hydrate_history(store.snapshot_history(FEED_REF, 1, 40))
    del store
    settle_file(path)
    expected = {"owner": OWNER, "feed": FEED, "count": 40, "head": records[-1].id, "history": history,
                "artifacts": {a.id: a.serialize_canonical() for a in artifacts}}
    result = sweep("context", path, expected, tmp_path)
    assert result["wrong"] == []
    assert result["refused"] > 0


# --- files of the first layout ------------------------------------------------------------------

DISPATCH_LAYOUT_1 = [
    "CREATE TABLE vantorel_dispatch_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
    "CREATE TABLE vantorel_dispatch_receipts (dispatch_id TEXT PRIMARY KEY, binding TEXT NOT NULL, "
    "receipt_id TEXT NOT NULL, receipt TEXT NOT NULL, outcome_state INTEGER, outcome TEXT) WITHOUT ROWID",
    "INSERT INTO vantorel_dispatch_meta VALUES ('schema_format', 'vantorel-dispatch-receipts'), "
    "('schema_version', '1')",
]

CONTEXT_LAYOUT_1 = [
    "CREATE TABLE vantorel_context_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
    "CREATE TABLE vantorel_context_history (owner_id TEXT NOT NULL, feed_id TEXT NOT NULL, sequence INTEGER "
    "NOT NULL, record_id TEXT NOT NULL, record TEXT NOT NULL, PRIMARY KEY (owner_id, feed_id, sequence)) "
    "WITHOUT ROWID",
    "CREATE TABLE vantorel_context_artifacts (owner_id TEXT NOT NULL, artifact_id TEXT NOT NULL, artifact "
    "TEXT NOT NULL, PRIMARY KEY (owner_id, artifact_id)) WITHOUT ROWID",
    "INSERT INTO vantorel_context_meta VALUES ('schema_format', 'vantorel-context'), ('schema_version', '1')",
]


def layout_1_file(path, statements, rows):
    with sqlite3.connect(path) as db:
        for sql in statements:
            db.execute(sql)
        for sql, values in rows:
            db.execute(sql, values)


def schema_version(path, table):
    with sqlite3.connect(path) as db:
        return db.execute(f"SELECT value FROM {table} WHERE key = 'schema_version'").fetchone()[0]


def test_journal_of_the_first_layout_is_upgraded_and_keeps_replies_from_then_on(tmp_path):
    path = str(tmp_path / "dispatch.db")
    settled, pending = dispatch_receipt("old"), dispatch_receipt("pending")
    done = outcome(settled)
    insert = "INSERT INTO vantorel_dispatch_receipts VALUES (?, ?, ?, ?, ?, ?)"
    layout_1_file(path, DISPATCH_LAYOUT_1, [
        (insert, ("old", "binding-1", settled.id, settled.serialize_canonical(), int(S.Succeeded),
                  done.serialize_canonical())),
        (insert, ("pending", "binding-1", pending.id, pending.serialize_canonical(), None, None))])
    store = v.SQLiteProviderDispatchReceiptStore(path)
    assert schema_version(path, "vantorel_dispatch_meta") == "2"
    assert (store.state("old"), store.state("pending"), store.state("new")) == (S.Succeeded, S.AdmittedPending, S.Missing)
    assert store.outcome("old", "").id == done.id
    edit(path, "DELETE FROM vantorel_dispatch_receipts WHERE dispatch_id = 'pending'")
    with pytest.raises(RuntimeError, match='cannot vouch for dispatch "pending"'):
        store.state("pending")
    provider = Replying()
    first = v.ControlledProvider(provider, store, "binding-1").dispatch("new", assembly(), params("new"))
    again = v.ControlledProvider(provider, v.SQLiteProviderDispatchReceiptStore(path), "binding-1").dispatch(
        "new", assembly(), params("new"))
    assert provider.calls == 1 and again.message.content == first.message.content


def test_context_store_of_the_first_layout_is_upgraded(tmp_path):
    path = str(tmp_path / "context.db")
    records = feed_records(3)
    kept = artifact("kept")
    history = "INSERT INTO vantorel_context_history VALUES (?, ?, ?, ?, ?)"
    layout_1_file(path, CONTEXT_LAYOUT_1, [
        *[(history, (OWNER, FEED, r.sequence, r.id, r.serialize_canonical())) for r in records],
        ("INSERT INTO vantorel_context_artifacts VALUES (?, ?, ?)", (OWNER, kept.id, kept.serialize_canonical()))])
    store = v.SQLiteContextStore(path)
    assert schema_version(path, "vantorel_context_meta") == "2"
    assert store.history_head(FEED_REF).record_id == records[-1].id
    assert store.get_artifact(OWNER, kept.id).content == "kept"
    edit(path, "DELETE FROM vantorel_context_history WHERE sequence = 3")
    edit(path, "DELETE FROM vantorel_context_artifacts")
    with pytest.raises(RuntimeError, match="does not end feed"):
        store.history_head(FEED_REF)
    with pytest.raises(RuntimeError, match="cannot be found"):
        store.get_artifact(OWNER, kept.id)


# The earlier layout's own statements, as its stores ran them. A process of that release that had
# the file open before another process upgraded it goes on running them.
OLD_APPEND = ("INSERT INTO vantorel_context_history (owner_id, feed_id, sequence, record_id, record) "
              "VALUES (?, ?, ?, ?, ?)")
OLD_PUT = "INSERT INTO vantorel_context_artifacts (owner_id, artifact_id, artifact) VALUES (?, ?, ?)"
OLD_PERSIST = ("INSERT INTO vantorel_dispatch_receipts (dispatch_id, binding, receipt_id, receipt) "
               "VALUES (?, ?, ?, ?)")
OLD_SETTLE = "UPDATE vantorel_dispatch_receipts SET outcome_state = ?, outcome = ? WHERE dispatch_id = ?"


def old_writer(path, table):
    """A connection of the earlier release, open on the file (and its statements prepared)
    before the upgrade."""
    old = sqlite3.connect(path, isolation_level=None)
    old.execute(f"SELECT count(*) FROM {table}").fetchall()
    return old


def test_an_older_release_still_appending_after_the_upgrade_keeps_the_feed_whole(tmp_path):
    path = str(tmp_path / "context.db")
    records = feed_records(4)
    layout_1_file(path, CONTEXT_LAYOUT_1, [(OLD_APPEND, (OWNER, FEED, 1, records[0].id, records[0].serialize_canonical()))])
    old = old_writer(path, "vantorel_context_history")
    store = v.SQLiteContextStore(path)
    for r in records[1:3]:
        old.execute(OLD_APPEND, (OWNER, FEED, r.sequence, r.id, r.serialize_canonical()))
    kept = artifact("written by the older release")
    old.execute(OLD_PUT, (OWNER, kept.id, kept.serialize_canonical()))
    # The feed goes on from what the older release appended, in every call.
    assert store.history_head(FEED_REF).record_id == records[2].id
    assert store.append_history(FEED_REF, records[3], records[2].id) == v.ContextStoreAppendResult.Appended
    rng = store.snapshot_history(FEED_REF, 1, 4)
    assert [json.loads(t)["id"] for t in json.loads(store.hydrate_history(rng))["records"]] == [r.id for r in records]
    assert store.get_artifact(OWNER, kept.id).content == kept.content
    # What it wrote keeps its protection: a lost row is damage, not absence.
    edit(path, "DELETE FROM vantorel_context_artifacts")
    with pytest.raises(RuntimeError, match="cannot be found"):
        store.get_artifact(OWNER, kept.id)


def test_an_older_release_still_persisting_after_the_upgrade_leaves_its_dispatches_protected(tmp_path):
    path = str(tmp_path / "dispatch.db")
    layout_1_file(path, DISPATCH_LAYOUT_1, [])
    old = old_writer(path, "vantorel_dispatch_receipts")
    store = v.SQLiteProviderDispatchReceiptStore(path)
    pending, settled = dispatch_receipt("old-pending"), dispatch_receipt("old-settled")
    for r in (pending, settled):
        old.execute(OLD_PERSIST, (r.dispatch_id, "binding-1", r.id, r.serialize_canonical()))
    old.execute(OLD_SETTLE, (int(S.Succeeded), outcome(settled).serialize_canonical(), "old-settled"))
    assert (store.state("old-pending"), store.state("old-settled")) == (S.AdmittedPending, S.Succeeded)
    provider = Replying()
    cp = v.ControlledProvider(provider, store, "binding-1")
    with pytest.raises(RuntimeError, match="not sent again"):
        cp.dispatch("old-pending", assembly(), params())
    with pytest.raises(RuntimeError, match="already succeeded"):
        cp.dispatch("old-settled", assembly(), params())
    edit(path, "DELETE FROM vantorel_dispatch_receipts")
    for d in ("old-pending", "old-settled"):
        with pytest.raises(RuntimeError, match=f'cannot vouch for dispatch "{d}"'):
            store.state(d)
    assert provider.calls == 0


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def journal_file(path):
    make_journal(path, 4)


def context_file(path):
    fill(v.SQLiteContextStore(path), feed_records(3))
    settle_file(path)


# A layout-2 file whose version record was set back re-ran the upgrade and failed midway; a lost
# column passed the open and failed every read.
@pytest.mark.parametrize("make, cls, sql, damage", [
    (journal_file, v.SQLiteProviderDispatchReceiptStore,
     "UPDATE vantorel_dispatch_meta SET value = '1' WHERE key = 'schema_version'",
     "says layout 1, but table vantorel_dispatch_receipts has column reply"),
    (journal_file, v.SQLiteProviderDispatchReceiptStore,
     "ALTER TABLE vantorel_dispatch_receipts DROP COLUMN reply", "table vantorel_dispatch_receipts lacks column reply"),
    (journal_file, v.SQLiteProviderDispatchReceiptStore,
     "ALTER TABLE vantorel_dispatch_receipts RENAME TO vantorel_dispatch_receipts_gone",
     "lacks table vantorel_dispatch_receipts"),
    (context_file, v.SQLiteContextStore,
     "UPDATE vantorel_context_meta SET value = '1' WHERE key = 'schema_version'",
     "says layout 1, but it has table vantorel_context_heads"),
    (context_file, v.SQLiteContextStore,
     "ALTER TABLE vantorel_context_history DROP COLUMN record", "table vantorel_context_history lacks column record"),
], ids=["journal-set-back", "journal-lost-column", "journal-lost-table", "context-set-back", "context-lost-column"])
def test_a_damaged_schema_is_named_as_damage_and_left_untouched(tmp_path, make, cls, sql, damage):
    path = str(tmp_path / "store.db")
    make(path)
    edit(path, sql)
    settle_file(path)
    before = digest(path)
    with pytest.raises(RuntimeError, match=f"is damaged: .*{damage}.*Restore the file from a backup"):
        cls(path)
    assert digest(path) == before
