"""What only the SQLite stores promise: a private file that survives reopening and other
processes, a versioned layout, and foreign or corrupt files refused without being touched."""
import os
import signal
import sqlite3
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import vantorel_engine as v
from rc_helpers import FEED, OWNER, artifact, feed_records, fill, history_record

FEED_REF = v.ContextStoreFeed(OWNER, FEED)


@pytest.mark.parametrize("cls", [v.SQLiteContextStore, v.SQLiteProviderDispatchReceiptStore])
def test_file_is_created_private_and_reopens(tmp_path, cls):
    path = tmp_path / "store.db"
    cls(str(path))
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    cls(database_path=str(path))


def test_records_survive_reopening(tmp_path):
    path = str(tmp_path / "c.db")
    records = feed_records(3)
    store = v.SQLiteContextStore(path)
    fill(store, records)
    store.put_artifact(OWNER, artifact("kept"))
    del store
    again = v.SQLiteContextStore(path)
    assert again.history_head(FEED_REF).record_id == records[2].id
    assert again.get_artifact(OWNER, artifact("kept").id).content == "kept"


def _foreign_sqlite(path, cls):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY)")
    con.commit()
    con.close()


META = {v.SQLiteContextStore: "vantorel_context_meta", v.SQLiteProviderDispatchReceiptStore: "vantorel_dispatch_meta"}


def _edited_meta(key, value):
    """A store file whose meta row `key` says `value`, in rollback-journal mode (as a copy or an
    older tool may leave it): switching it to write-ahead logging would change its header."""
    def prepare(path, cls):
        cls(path)
        con = sqlite3.connect(path)
        con.execute(f"UPDATE {META[cls]} SET value = ? WHERE key = ?", (value, key))
        con.commit()
        assert con.execute("PRAGMA journal_mode = DELETE").fetchone() == ("delete",)
        con.close()
    return prepare


@pytest.mark.parametrize("cls", list(META))
@pytest.mark.parametrize("prepare,error", [
    (lambda p, cls: open(p, "wb").write(b"this is not a database" * 100), "not a SQLite database|is corrupt"),
    (_foreign_sqlite, "tables of another program"),
    (_edited_meta("schema_version", "99"), "schema version 99"),
    (_edited_meta("schema_format", "someone-else"), "foreign schema record"),
], ids=["not-sqlite", "foreign-tables", "newer-version", "foreign-format"])
def test_foreign_or_corrupt_file_is_refused_and_left_untouched(tmp_path, cls, prepare, error):
    path = str(tmp_path / "other.db")
    prepare(path, cls)
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError, match=error):
        cls(path)
    assert open(path, "rb").read() == before


def test_tampered_artifact_row_is_reported_as_corrupt(tmp_path):
    path = str(tmp_path / "c.db")
    store = v.SQLiteContextStore(path)
    a = artifact("original")
    store.put_artifact(OWNER, a)
    con = sqlite3.connect(path)
    con.execute("UPDATE vantorel_context_artifacts SET artifact = replace(artifact, 'original', 'forged')")
    con.commit()
    con.close()
    with pytest.raises(RuntimeError, match="not that artifact's"):
        store.get_artifact(OWNER, a.id)


_WRITER = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[3])
    import vantorel_engine as v
    from rc_helpers import history_record
    store = v.SQLiteContextStore(sys.argv[1])
    feed = v.ContextStoreFeed("owner-1", sys.argv[2])
    previous = None
    for sequence in range(1, int(sys.argv[4]) + 1):
        record = history_record(sequence, previous, feed=sys.argv[2])
        store.append_history(feed, record, None)
        previous = record.id
        print(sequence, flush=True)
""")


def _writer(path, feed, count):
    here = os.path.dirname(__file__)
    return subprocess.Popen([sys.executable, "-c", _WRITER, path, feed, here, str(count)],
                            stdout=subprocess.PIPE, text=True)


@pytest.mark.timeout(120)
def test_two_processes_append_to_one_file(tmp_path):
    path = str(tmp_path / "shared.db")
    v.SQLiteContextStore(path)
    writers = [_writer(path, f"feed-{i}", 40) for i in range(2)]
    for w in writers:
        w.communicate(timeout=60)
        assert w.returncode == 0
    store = v.SQLiteContextStore(path)
    for i in range(2):
        feed = v.ContextStoreFeed(OWNER, f"feed-{i}")
        assert store.history_head(feed).sequence == 40
        assert len(json_records(store.hydrate_history(store.snapshot_history(feed, 1, 40)))) == 40


def json_records(text):
    import json
    return [v.RuntimeHistoryRecord.parse(t) for t in json.loads(text)["records"]]


@pytest.mark.timeout(120)
def test_killed_writer_leaves_intact_feed_ending_at_last_commit(tmp_path):
    path = str(tmp_path / "killed.db")
    v.SQLiteContextStore(path)
    writer = _writer(path, FEED, 100000)
    committed = 0
    deadline = time.monotonic() + 60
    while committed < 200 and time.monotonic() < deadline:
        committed = int(writer.stdout.readline())
    writer.send_signal(signal.SIGKILL)
    assert writer.wait(timeout=30) == -signal.SIGKILL
    # Every line printed was committed before it was printed; later commits may exist too.
    store = v.SQLiteContextStore(path)
    head = store.history_head(FEED_REF)
    assert head.sequence >= committed
    records = json_records(store.hydrate_history(store.snapshot_history(FEED_REF, 1, head.sequence)))
    assert [r.sequence for r in records] == list(range(1, head.sequence + 1))
    assert records[-1].id == head.record_id
    previous = None
    for record in records:
        assert record.id == history_record(record.sequence, previous).id
        previous = record.id
    # The feed goes on from its head.
    nxt = history_record(head.sequence + 1, head.record_id)
    assert store.append_history(FEED_REF, nxt, head.record_id) == v.ContextStoreAppendResult.Appended
