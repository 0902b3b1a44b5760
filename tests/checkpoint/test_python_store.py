"""A CheckpointStore written in Python, called through the engine-side adaptor.

Calling the base class's method (CheckpointStore.save(store, ...)) goes through the adaptor the
way the engine does, so these cases check the adaptor without running a graph.
"""
import pytest

from vantorel_engine import _vantorel as v
from vantorel_engine._vantorel import CheckpointStore


class DictStore(CheckpointStore):
    """Defines only the five pure operations."""

    def __init__(self):
        super().__init__()
        self.saved = {}

    def save(self, checkpoint):
        self.saved[checkpoint.id] = checkpoint

    def load_latest(self, thread_id):
        mine = [c for c in self.saved.values() if c.thread_id == thread_id]
        return mine[-1] if mine else None

    def load_by_id(self, checkpoint_id):
        return self.saved.get(checkpoint_id)

    def list(self, thread_id, limit):
        return (c for c in reversed(list(self.saved.values())) if c.thread_id == thread_id)

    def delete_thread(self, thread_id):
        self.saved = {k: c for k, c in self.saved.items() if c.thread_id != thread_id}


def _checkpoint(thread="t", cid="c1"):
    c = v.Checkpoint()
    c.id, c.thread_id = cid, thread
    c.channel_values = {"x": 1}
    return c


def test_adaptor_calls_the_python_methods_with_copies():
    store = DictStore()
    original = _checkpoint()
    CheckpointStore.save(store, original)
    assert store.saved["c1"] is not original
    store.saved["c1"].channel_values = {"x": 2}
    assert original.channel_values == {"x": 1}

    loaded = CheckpointStore.load_latest(store, "t")
    loaded.step = 99
    assert store.saved["c1"].step == 0
    assert CheckpointStore.load_by_id(store, "nope") is None
    assert [c.id for c in CheckpointStore.list(store, "t")] == ["c1"]  # a generator is consumed
    CheckpointStore.delete_thread(store, "t")
    assert store.saved == {}


def test_optional_operations_default_to_nothing():
    store = DictStore()
    CheckpointStore.put_writes(store, "t", "c1", v.PendingWrite())
    assert CheckpointStore.get_writes(store, "t", "c1") == []
    CheckpointStore.clear_writes(store, "t", "c1")


@pytest.mark.parametrize("op, args", [
    ("save", (_checkpoint(),)),
    ("load_latest", ("t",)),
    ("load_by_id", ("c",)),
    ("list", ("t", 100)),
    ("delete_thread", ("t",)),
])
def test_missing_pure_operation_names_itself(op, args):
    class Empty(CheckpointStore):
        pass

    with pytest.raises(RuntimeError,
                       match=rf'Tried to call pure virtual function "CheckpointStore::{op}"'):
        getattr(Empty(), op)(*args)


def test_calling_the_base_from_an_override():
    class Chained(DictStore):
        def save(self, checkpoint):
            super().save(checkpoint)
            CheckpointStore.save(self, checkpoint)

        def get_writes(self, thread_id, checkpoint_id):
            return CheckpointStore.get_writes(self, thread_id, checkpoint_id)

    store = Chained()
    with pytest.raises(RuntimeError, match='pure virtual function "CheckpointStore::save"'):
        store.save(_checkpoint())
    assert store.get_writes("t", "c") == []


@pytest.mark.parametrize("result", [{"id": "c1"}, "c1"])
def test_wrong_result_kinds_are_cast_errors(result):
    class Bad(DictStore):
        def load_latest(self, thread_id):
            return result

    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        CheckpointStore.load_latest(Bad(), "t")


@pytest.mark.parametrize("result", [None, "abc", [_checkpoint(), "not a checkpoint"]])
def test_list_results_must_be_sequences_of_checkpoints(result):
    class Bad(DictStore):
        def list(self, thread_id, limit):
            return result

    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        CheckpointStore.list(Bad(), "t", 5)


def test_limit_reaches_the_python_method_unchanged():
    seen = []

    class Recording(DictStore):
        def list(self, thread_id, limit):
            seen.append(limit)
            return []

    store = Recording()
    CheckpointStore.list(store, "t")
    CheckpointStore.list(store, "t", -1)
    assert seen == [100, -1]


def test_exceptions_from_python_pass_through():
    class Failing(DictStore):
        def save(self, checkpoint):
            raise KeyError("disk full")

    with pytest.raises(KeyError, match="disk full"):
        CheckpointStore.save(Failing(), _checkpoint())


def test_base_store_object_refuses_pure_operations():
    with pytest.raises(RuntimeError, match="save"):
        CheckpointStore().save(_checkpoint())
    assert CheckpointStore().get_writes("t", "c") == []
