"""The SQLite store's table layout: files of the first layout are upgraded whole or left alone,
small values live in the checkpoint's row and large ones are shared, and what a corrupt row
cannot stop."""

import importlib.util
import pathlib
import shutil
import sqlite3

import pytest

from vantorel_engine import _vantorel as v

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "sqlite_layout_1.db"
LARGE = "large value " * 40


def _checkpoint(thread, step, values, parent="", versions=...):
    c = v.Checkpoint()
    c.id = v.Checkpoint.generate_id()
    c.thread_id = thread
    c.parent_id = parent
    c.step = step
    c.channel_values = values
    c.channel_versions = {k: step + 1 for k in values} if versions is ... else versions
    return c


def _tables(path):
    with sqlite3.connect(path) as db:
        return {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def _meta(path):
    with sqlite3.connect(path) as db:
        return dict(db.execute("SELECT key, value FROM vantorel_checkpoint_meta"))


def _count(path, table):
    with sqlite3.connect(path) as db:
        return db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]


@pytest.fixture
def layout_1(tmp_path):
    path = tmp_path / "old.db"
    shutil.copyfile(FIXTURE, path)
    return str(path)


class TestUpgradeFromTheFirstLayout:
    def test_every_checkpoint_and_write_reads_back_after_the_upgrade(self, layout_1):
        assert _meta(layout_1)["schema_version"] == "1"
        store = v.SqliteCheckpointStore(layout_1)
        assert _meta(layout_1) == {"schema_format": "vantorel-checkpoints", "schema_version": "4"}
        assert not any(name.endswith("layout1") or name == "vantorel_checkpoint_channels"
                       for name in _tables(layout_1))

        history = store.list("main", -1)
        assert [c.step for c in history] == [3, 2, 1, 0]
        assert [c.parent_id for c in history[:-1]] == [c.id for c in history[1:]]
        assert history[-1].parent_id == ""
        for c in history:
            assert c.channel_values == {"count": c.step, "note": f"step {c.step}", "large": LARGE}
            assert c.channel_versions == {"count": c.step + 1, "note": c.step + 1, "large": 1}
            assert c.timestamp == 1_700_000_000_000 + c.step
            assert c.current_node == f"n{c.step}"
            assert c.next_nodes == [f"n{c.step + 1}"]
        latest = history[0]
        assert latest.interrupt_phase == v.CheckpointPhase.NodeInterrupt
        assert latest.barrier_state == {"join": {"a", "b"}}
        assert latest.metadata["_vantorel"]["tasks"] == [{"id": "3:0:n4", "node": "n4"}]
        writes = store.get_writes("main", latest.id)
        assert [(w.task_id, w.node_name, w.step) for w in writes] == [("a", "node_a", 4),
                                                                      ("b", "node_b", 4)]
        assert writes[1].writes == [{"channel": "count", "value": "b", "mode": "overwrite"}]

        fork = store.load_latest("fork")
        assert fork.parent_id == latest.id
        assert fork.channel_values["large"] == LARGE
        whole = store.load_by_id("hand-made-id")
        assert (whole.thread_id, whole.channel_values) == ("whole", [1, "two"])
        # The large value is one blob however many checkpoints hold it; the small ones and the
        # four distinct counts are counted as values.
        assert _count(layout_1, "vantorel_checkpoint_blobs") == 1
        assert store.blob_count == 1 + 4 + 4

    def test_the_upgraded_file_takes_runs_and_reopens(self, layout_1):
        store = v.SqliteCheckpointStore(layout_1)
        latest = store.load_latest("main")
        store.save(_checkpoint("main", 4, {"count": 4, "large": LARGE}, latest.id,
                               {"count": 5, "large": 1}))
        del store
        again = v.SqliteCheckpointStore(layout_1)
        assert [c.step for c in again.list("main", 2)] == [4, 3]
        assert again.load_latest("main").channel_values == {"count": 4, "large": LARGE}
        assert _count(layout_1, "vantorel_checkpoint_blobs") == 1

    def test_an_unreadable_checkpoint_stops_the_upgrade_and_changes_nothing(self, layout_1):
        with sqlite3.connect(layout_1) as db:
            (bad,) = db.execute("SELECT id FROM vantorel_checkpoints ORDER BY seq LIMIT 1 OFFSET 2").fetchone()
            db.execute("UPDATE vantorel_checkpoints SET record = '{not json' WHERE id = ?", (bad,))
        before = pathlib.Path(layout_1).read_bytes()
        with pytest.raises(RuntimeError, match=f"checkpoint {bad} .*upgrading.*not valid JSON"):
            v.SqliteCheckpointStore(layout_1)
        # The header's journal mode bytes included.
        assert pathlib.Path(layout_1).read_bytes() == before
        assert _meta(layout_1)["schema_version"] == "1"
        assert _count(layout_1, "vantorel_checkpoint_channels") > 0


_spec = importlib.util.spec_from_file_location("make_sqlite_layout_3", FIXTURE.parent / "make_sqlite_layout_3.py")
layout_3 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(layout_3)


@pytest.fixture
def layout_3_file(tmp_path):
    path = tmp_path / "layout3.db"
    shutil.copyfile(FIXTURE.parent / "sqlite_layout_3.db", path)
    return path


class TestUpgradeFromTheThirdLayout:
    """Files whose pending writes were not yet counted: each write is checked, numbered and
    counted, so that one a damaged index later hides is refused rather than never run."""

    def _writes(self, store, thread):
        return [(w.task_id, w.writes[0]["value"]) for w in store.get_writes(thread, store.load_latest(thread).id)]

    def test_every_checkpoint_and_write_reads_back_and_a_write_lost_later_is_refused(self, layout_3_file):
        store = v.SqliteCheckpointStore(str(layout_3_file))
        assert _meta(layout_3_file)["schema_version"] == "4"
        for thread in layout_3.THREADS:
            assert [c.step for c in store.list(thread, -1)] == list(reversed(range(layout_3.STEPS)))
            assert self._writes(store, thread) == [(task, layout_3.write_value(thread, task))
                                                   for task in layout_3.WRITES]
        del store
        with sqlite3.connect(layout_3_file) as db:
            db.execute("DELETE FROM vantorel_checkpoint_writes WHERE record LIKE ?", (f"%{layout_3.MARK}%",))
        store = v.SqliteCheckpointStore(str(layout_3_file))
        with pytest.raises(RuntimeError, match="has 2 pending writes stored, but the search finds 1.*Restore"):
            self._writes(store, "main")
        assert self._writes(store, "side") == [(task, layout_3.write_value("side", task)) for task in layout_3.WRITES]

    def test_a_damaged_write_stops_the_upgrade_and_changes_nothing(self, layout_3_file):
        data = layout_3_file.read_bytes()
        at = data.index(layout_3.MARK.encode())
        damaged = data[:at] + b"S" + data[at + 1:]  # "sent-to" becomes "Sent-to": one bit
        layout_3_file.write_bytes(damaged)
        with pytest.raises(RuntimeError, match='a pending write of checkpoint .* does not match its checksum.*Restore'):
            v.SqliteCheckpointStore(str(layout_3_file))
        assert layout_3_file.read_bytes() == damaged
        assert _meta(layout_3_file)["schema_version"] == "3"

    def test_a_damaged_definition_stops_the_upgrade_and_changes_nothing(self, layout_3_file):
        damaged = layout_3_file.read_bytes().replace(b"seq INTEGER PRIMARY KEY", b"seq INTEOER PRIMARY KEY", 1)
        layout_3_file.write_bytes(damaged)
        with pytest.raises(RuntimeError, match="definition of the table vantorel_checkpoints is not the one written.*"
                                               "Restore the file from a backup"):
            v.SqliteCheckpointStore(str(layout_3_file))
        assert layout_3_file.read_bytes() == damaged


class TestValues:
    def test_small_values_stay_in_the_row_and_large_unchanged_ones_are_shared(self, tmp_path):
        path = str(tmp_path / "c.db")
        store = v.SqliteCheckpointStore(path)
        parent = ""
        for step in range(20):
            c = _checkpoint("t", step, {"n": step, "history": LARGE, "flag": step % 2 == 0},
                            parent, {"n": step + 1, "history": 1, "flag": step + 1})
            store.save(c)
            parent = c.id
        assert _count(path, "vantorel_checkpoint_blobs") == 1
        assert _count(path, "vantorel_checkpoint_blob_refs") == 20
        # A fork shares the blob across threads; deleting the source keeps it for the fork.
        fork = _checkpoint("f", 20, {"n": 20, "history": LARGE}, parent, {"n": 21, "history": 1})
        store.save(fork)
        store.delete_thread("t")
        assert _count(path, "vantorel_checkpoint_blobs") == 1
        assert store.load_by_id(fork.id).channel_values == {"n": 20, "history": LARGE}
        store.delete_thread("f")
        assert _count(path, "vantorel_checkpoint_blobs") == 0
        assert _count(path, "vantorel_checkpoint_threads") == 0

    def test_saving_an_id_again_replaces_it_in_place_or_moves_it_to_another_thread(self, tmp_path):
        path = str(tmp_path / "c.db")
        store = v.SqliteCheckpointStore(path)
        first, second = _checkpoint("a", 0, {"x": LARGE}), _checkpoint("a", 1, {"x": LARGE + "2"})
        store.save(first)
        store.save(second)
        first.channel_values = {"x": LARGE + "1"}
        store.save(first)
        assert [c.id for c in store.list("a", -1)] == [second.id, first.id]
        assert store.load_by_id(first.id).channel_values == {"x": LARGE + "1"}
        assert _count(path, "vantorel_checkpoint_blobs") == 2  # the replaced value is gone

        first.thread_id = "b"
        store.save(first)
        assert [c.id for c in store.list("a", -1)] == [second.id]
        assert [c.id for c in store.list("b", -1)] == [first.id]
        assert store.load_by_id(first.id).thread_id == "b"
        store.delete_thread("a")
        assert store.load_by_id(first.id).channel_values == {"x": LARGE + "1"}
        assert _count(path, "vantorel_checkpoint_blobs") == 1

    @pytest.mark.parametrize("checkpoint_id", [
        "0193c1d2-7e4f-7a1b-8c2d-3e4f5a6b7c8d",  # stored as 16 bytes
        "0193C1D2-7E4F-7A1B-8C2D-3E4F5A6B7C8D",  # upper case: kept as text, read back as it was
        "my-own-id",
    ])
    def test_ids_of_every_form_read_back_exactly(self, tmp_path, checkpoint_id):
        store = v.SqliteCheckpointStore(str(tmp_path / "c.db"))
        c = _checkpoint("t", 0, {"x": 1})
        c.id = checkpoint_id
        store.save(c)
        w = v.PendingWrite()
        w.task_id = "a"
        store.put_writes("t", checkpoint_id, w)
        assert store.load_by_id(checkpoint_id).id == checkpoint_id
        assert store.load_latest("t").id == checkpoint_id
        assert [w.task_id for w in store.get_writes("t", checkpoint_id)] == ["a"]
        assert store.load_by_id(checkpoint_id.swapcase()) is None

    def test_versions_that_do_not_name_the_channels_read_back_as_saved(self, tmp_path):
        store = v.SqliteCheckpointStore(str(tmp_path / "c.db"))
        for versions in ({"b": 2, "a": 1}, {"a": 1}, {"a": 1, "b": 2, "gone": 7}, None, 5, {}):
            c = _checkpoint("t", 0, {"a": LARGE, "b": 2}, versions=versions)
            store.save(c)
            got = store.load_by_id(c.id)
            assert got.channel_versions == versions
            assert got.channel_values == {"a": LARGE, "b": 2}


def test_a_thread_with_a_corrupt_record_can_still_be_deleted(tmp_path):
    path = str(tmp_path / "c.db")
    store = v.SqliteCheckpointStore(path)
    c = _checkpoint("t", 0, {"history": LARGE})
    store.save(c)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE vantorel_checkpoints SET record = 'garbage'")
    with pytest.raises(RuntimeError, match="is damaged: .*Restore the file from a backup"):
        store.load_latest("t")
    store.delete_thread("t")
    assert store.load_latest("t") is None
    assert _count(path, "vantorel_checkpoint_blobs") == 0
