"""Bytes of a SQLite checkpoint file changed on disk: a value or an id that no longer reads as it
was saved is refused as damage, naming its thread and checkpoint, never handed back as if saved.
Files written before checksums (the second layout, kept in fixtures/) have their large values
checked by digest and their rows read as before; files written after have every row checked.
"""

import importlib.util
import json
import pathlib
import shutil
import sqlite3
import subprocess
import sys

import pytest

from vantorel_engine import _vantorel as v

FIXTURES = pathlib.Path(__file__).parent / "fixtures"
_spec = importlib.util.spec_from_file_location("make_sqlite_layout_2", FIXTURES / "make_sqlite_layout_2.py")
written = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(written)

DAMAGED = "is damaged: .*Restore the file from a backup"


def _flip(path, offset, bit=0x08):
    with open(path, "r+b") as file:
        file.seek(offset)
        byte = file.read(1)[0]
        file.seek(offset)
        file.write(bytes([byte ^ bit]))


def _offsets(path, needle):
    data = path.read_bytes()
    found, at = [], data.find(needle)
    while at >= 0:
        found.append(at)
        at = data.find(needle, at + 1)
    return found


def _btree_of(path, offset):
    """The table or index whose page holds `offset`."""
    with sqlite3.connect(path) as db:
        size = db.execute("PRAGMA page_size").fetchone()[0]
        row = db.execute("SELECT name FROM dbstat WHERE pageno = ?", (offset // size + 1,)).fetchone()
    return row[0]


@pytest.fixture(params=["before checksums", "after checksums"])
def stored(request, tmp_path):
    """A file of each kind, its ids by thread (oldest first), and which kind it is."""
    path = tmp_path / "checkpoints.db"
    if request.param == "before checksums":
        shutil.copyfile(FIXTURES / "sqlite_layout_2.db", path)
        store = v.SqliteCheckpointStore(str(path))  # the upgrade in place
        ids = {t: [c.id for c in reversed(store.list(t, -1))] for t in written.THREADS}
        del store
    else:
        ids = written.write(str(path))
    return path, ids, request.param == "after checksums"


def _refused(read, *named):
    with pytest.raises(RuntimeError, match=DAMAGED) as caught:
        read()
    for name in named:
        assert name in str(caught.value)


def _assert_saved(c, thread, step):
    assert (c.thread_id, c.step, c.channel_values) == (thread, step, written.values(thread, step))


class _Keep:
    def run(self, input):
        return []


GRAPH = {"name": "damage", "channels": {"count": {}, "amount": {}, "ledger": {}},
         "nodes": {"n": {"type": "damage_test_keep"}},
         "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}


@pytest.fixture(scope="module", autouse=True)
def _node_type():
    v.NodeFactory.register_type("damage_test_keep", lambda name, config, ctx: _Keep())


@pytest.mark.parametrize("marker", [written.LEDGER, written.AMOUNT], ids=["blob value", "row value"])
def test_a_flipped_value_is_refused_naming_its_thread_and_checkpoint(stored, marker):
    path, ids, checked = stored
    # "...amount:100" becomes "...amount:900": one bit.
    (at,) = _offsets(path, marker.encode())
    _flip(path, at + marker.index("100"))
    store = v.SqliteCheckpointStore(str(path))
    latest = ids["main"][-1]
    if marker == written.AMOUNT and not checked:
        # A row written before checksums has none to check: it reads as before.
        assert store.load_latest("main").channel_values["amount"] == "approved-amount:900"
        return
    _refused(lambda: store.load_latest("main"), latest, '"main"')
    _refused(lambda: store.load_by_id(latest), latest, '"main"')
    _refused(lambda: store.list("main", -1), latest)
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    _refused(lambda: engine.get_state("main"), latest)
    _refused(lambda: engine.fork("main", "copy", latest), latest)
    # The rest of the file reads as saved.
    _assert_saved(store.load_by_id(ids["main"][0]), "main", 0)
    _assert_saved(store.load_latest("side"), "side", written.STEPS - 1)


@pytest.mark.parametrize("btree", ["vantorel_checkpoints", "sqlite_autoindex_vantorel_checkpoints_1"],
                         ids=["in its row", "in the index of ids"])
def test_a_flipped_checkpoint_id_is_refused_not_lost(stored, btree):
    path, ids, checked = stored
    target = ids["main"][1]
    raw = bytes.fromhex(target.replace("-", ""))
    (at,) = [o for o in _offsets(path, raw) if _btree_of(path, o) == btree]
    _flip(path, at + 15, 0x01)
    store = v.SqliteCheckpointStore(str(path))
    if btree == "vantorel_checkpoints":
        # Its row's checksum no longer matches; in a row written before checksums, the id its
        # child names as parent is still in the file but no longer in the thread's history.
        _refused(lambda: store.list("main", -1), '"main"', target if not checked else "")
    else:
        # The thread's history still lists it, so asking for it by id does not answer None.
        assert target in [c.id for c in store.list("main", -1)]
        _refused(lambda: store.load_by_id(target), target, '"main"')
    _assert_saved(store.load_latest("main"), "main", written.STEPS - 1)


def test_a_row_whose_key_runs_into_its_record_is_refused_as_damage(tmp_path):
    # A flipped bit in a row's key can make the key swallow the start of the record: the row then
    # reads with an empty id, no checksum and a record that does not decode.
    path = tmp_path / "c.db"
    store = v.SqliteCheckpointStore(str(path))
    c = v.Checkpoint()
    c.id, c.thread_id, c.channel_values = v.Checkpoint.generate_id(), "main", {"x": 1}
    store.save(c)
    del store
    with sqlite3.connect(path) as db:
        db.execute("UPDATE vantorel_checkpoints SET id = '', record = substr(record, 5), sum = NULL")
    _refused(lambda: v.SqliteCheckpointStore(str(path)).list("main", -1), "empty id", '"main"')


@pytest.mark.parametrize("thread", ["main", "fresh"], ids=["as a child at the same versions", "on a fresh thread"])
def test_a_rotted_value_saved_again_reads_back_and_mends_the_old_rows(stored, thread):
    path, ids, checked = stored
    (at,) = _offsets(path, written.LEDGER.encode())
    _flip(path, at + written.LEDGER.index("100"))
    store = v.SqliteCheckpointStore(str(path))
    damaged = ids["main"][-1]
    _refused(lambda: store.load_by_id(damaged), damaged)
    c = v.Checkpoint()
    c.id = v.Checkpoint.generate_id()
    c.thread_id, c.step = thread, written.STEPS
    c.parent_id = damaged if thread == "main" else ""
    c.channel_values = written.values("main", written.STEPS - 1)
    c.channel_versions = {name: written.STEPS for name in c.channel_values}
    store.save(c)
    del store
    store = v.SqliteCheckpointStore(str(path))
    assert store.load_by_id(c.id).channel_values == c.channel_values
    _assert_saved(store.load_by_id(damaged), "main", written.STEPS - 1)


def test_a_value_whose_index_entry_leads_to_another_value_is_not_saved_over_it(tmp_path):
    path = tmp_path / "checkpoints.db"
    ids = written.write(str(path))
    with sqlite3.connect(path) as db:
        (digest, blob), = db.execute(
            "SELECT digest, id FROM vantorel_checkpoint_blobs WHERE data LIKE '\"ledger-amount%'").fetchall()
    assert blob >= 2  # stored in a byte of its own after the digest
    (at,) = [o for o in _offsets(path, digest) if _btree_of(path, o).startswith("sqlite_autoindex")]
    _flip(path, at + len(digest), 0x01)  # the entry now names the row of another value
    store = v.SqliteCheckpointStore(str(path))
    c = v.Checkpoint()
    c.id = v.Checkpoint.generate_id()
    c.thread_id, c.step = "fresh", 0
    c.channel_values = written.values("main", written.STEPS - 1)
    _refused(lambda: store.save(c))
    _assert_saved(store.load_by_id(ids["main"][1]), "main", 1)
    _assert_saved(store.load_by_id(ids["side"][1]), "side", 1)


def test_swapped_thread_names_are_refused_by_every_read(tmp_path):
    path = tmp_path / "checkpoints.db"
    ids = written.write(str(path))
    with sqlite3.connect(path) as db:
        for old, new in (("main", "-"), ("side", "main"), ("-", "side")):
            db.execute("UPDATE vantorel_checkpoint_threads SET name = ? WHERE name = ?", (new, old))
    store = v.SqliteCheckpointStore(str(path))
    for thread in written.THREADS:
        _refused(lambda: store.load_latest(thread))
        _refused(lambda: store.get_writes(thread, ids[thread][-1]))


def test_a_flipped_bit_in_the_file_header_is_refused_with_the_restore_advice(tmp_path):
    path = tmp_path / "checkpoints.db"
    written.write(str(path))
    _flip(path, 47)  # the low byte of the schema format number
    with pytest.raises(RuntimeError, match="Restore the file from a backup"):
        v.SqliteCheckpointStore(str(path))


def test_checkpoints_saved_into_an_upgraded_file_are_checked(tmp_path):
    path = tmp_path / "checkpoints.db"
    shutil.copyfile(FIXTURES / "sqlite_layout_2.db", path)
    store = v.SqliteCheckpointStore(str(path))
    parent = store.load_latest("main")
    c = v.Checkpoint()
    c.id = v.Checkpoint.generate_id()
    c.thread_id, c.parent_id, c.step = "main", parent.id, written.STEPS
    c.channel_values = dict(parent.channel_values, amount="approved-amount:300")
    c.channel_versions = dict(parent.channel_versions, amount=written.STEPS + 1)
    store.save(c)
    del store
    with sqlite3.connect(path) as db:
        assert dict(db.execute("SELECT key, value FROM vantorel_checkpoint_meta"))["schema_version"] == "4"
    (at,) = _offsets(path, b"approved-amount:300")
    _flip(path, at + len("approved-amount:"), 0x01)
    _refused(lambda: v.SqliteCheckpointStore(str(path)).load_latest("main"), c.id, '"main"')


def test_a_blob_found_under_another_blobs_id_is_refused(tmp_path):
    # Each blob matches its own digest; the checkpoint names the digest of the one it was saved with.
    path = tmp_path / "checkpoints.db"
    ids = written.write(str(path))
    with sqlite3.connect(path) as db:
        (ledger,) = db.execute("SELECT id FROM vantorel_checkpoint_blobs WHERE data LIKE '\"ledger-amount%'").fetchone()
        (other,) = db.execute("SELECT min(id) FROM vantorel_checkpoint_blobs WHERE id != ?", (ledger,)).fetchone()
        for old, new in ((ledger, -1), (other, ledger), (-1, other)):
            db.execute("UPDATE vantorel_checkpoint_blobs SET id = ? WHERE id = ?", (new, old))
    store = v.SqliteCheckpointStore(str(path))
    _refused(lambda: store.load_latest("main"), ids["main"][-1], '"main"')


@pytest.mark.timeout(240)
def test_sixty_random_damages_never_read_a_wrong_value(tmp_path):
    script = pathlib.Path(__file__).parent / "damage_reads.py"
    out = subprocess.run([sys.executable, str(script), str(tmp_path), "0", "60"], capture_output=True,
                         text=True, timeout=200)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    assert result["problems"] == []
    # The damage reached what the reads depend on, not only free space.
    assert result["refused"] >= 20, result


# --- damage that leaves every row whole: an index's cells out of order, a key changed, a
# definition changed. Each damaged copy must read as saved or be refused, never answer with
# another checkpoint, fewer pending writes, or an empty thread.

_spec = importlib.util.spec_from_file_location("damage_reads", pathlib.Path(__file__).parent / "damage_reads.py")
damage_reads = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(damage_reads)

TASKS = ("charge-card", "send-email")


def _two_threads(path):
    """alice and bob, three checkpoints each, and alice's latest with the writes of two tasks."""
    store = v.SqliteCheckpointStore(str(path))
    ids = {}
    for thread in ("alice", "bob"):
        for step in range(3):
            c = v.Checkpoint()
            c.id = v.Checkpoint.generate_id()
            c.thread_id, c.step = thread, step
            c.parent_id = ids[thread][-1] if step else ""
            c.channel_values = {"who": thread, "step": step}
            c.channel_versions = {"who": 1, "step": step + 1}
            store.save(c)
            ids.setdefault(thread, []).append(c.id)
    for task in TASKS:
        w = v.PendingWrite()
        w.task_id = w.node_name = task
        w.writes = [{"channel": "step", "value": task, "mode": "overwrite"}]
        store.put_writes("alice", ids["alice"][-1], w)
    del store  # the write-ahead log folded into the file
    return ids


def _leaf(data, path, name):
    """The offset of the one page holding the table or index `name` (a leaf), and its cell count."""
    with sqlite3.connect(path) as db:
        size = db.execute("PRAGMA page_size").fetchone()[0]
        (page,) = db.execute("SELECT rootpage FROM sqlite_master WHERE name = ?", (name,)).fetchone()
    start = (page - 1) * size + (100 if page == 1 else 0)
    assert data[start] in (0x0a, 0x0d), "the tree has grown past one page"
    return start, int.from_bytes(data[start + 3:start + 5], "big")


def _cells_swapped(name):
    def damaged(data, path, ids):
        start, cells = _leaf(data, path, name)
        for i in range(cells):
            for j in range(i + 1, cells):
                copy = bytearray(data)
                a, b = start + 8 + 2 * i, start + 8 + 2 * j
                copy[a:a + 2], copy[b:b + 2] = data[b:b + 2], data[a:a + 2]
                yield copy
    return damaged


def _writes_index_key_changed(data, path, ids):
    key = bytes.fromhex(ids["alice"][-1].replace("-", ""))
    entries = [o for o in _offsets(path, key) if _btree_of(path, o) == "vantorel_checkpoint_writes_by_checkpoint"]
    assert len(entries) == len(TASKS)
    for at in entries:
        copy = bytearray(data)
        copy[at + 15] ^= 0x01
        yield copy


def _definition_changed(data, path, ids):
    for text, flipped in ((b"seq INTEGER PRIMARY KEY", b"seq INTEOER PRIMARY KEY"),
                          (b"id BLOB NOT NULL UNIQUE", b"id BLOB NOT NULL UNIQUd"),
                          (b"ON vantorel_checkpoint_writes (thread, checkpoint)",
                           b"ON vantorel_checkpoint_writes (thread, checkpoinu)"),
                          (b"count INTEGER NOT NULL", b"count INTEGER NOT NULM")):
        assert data.count(text) >= 1, text
        yield bytearray(data.replace(text, flipped, 1))


@pytest.mark.parametrize("damage, refused_at_least", [
    (_cells_swapped("sqlite_autoindex_vantorel_checkpoints_1"), 1),
    (_cells_swapped("sqlite_autoindex_vantorel_checkpoint_threads_1"), 1),
    (_writes_index_key_changed, len(TASKS)),
    (_definition_changed, 4),
], ids=["cells of the index of ids out of order", "cells of the index of thread names out of order",
        "a key of the index of pending writes changed", "a definition changed"])
def test_damage_that_leaves_every_row_whole_never_reads_as_another_answer(tmp_path, damage, refused_at_least):
    pristine = tmp_path / "pristine.db"
    ids = _two_threads(pristine)
    saved = damage_reads.read_everything(pristine, ids)
    assert saved["get_writes alice"] == [[task, [{"channel": "step", "value": task, "mode": "overwrite"}]]
                                         for task in TASKS]
    data = pristine.read_bytes()
    refused = 0
    for n, copy in enumerate(damage(data, pristine, ids)):
        path = tmp_path / f"damaged-{n}.db"
        path.write_bytes(copy)
        got = damage_reads.read_everything(path, ids)
        for name, result in got.items():
            if isinstance(result, dict):
                assert "Restore the file from a backup" in result["refused"], (n, name, result)
            else:
                assert result == saved[name], (n, name)
        refused += any(isinstance(result, dict) for result in got.values())
    assert refused >= refused_at_least
