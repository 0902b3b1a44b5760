import pytest

import vantorel_engine as v


def test_new_records_have_engine_defaults():
    c = v.Checkpoint()
    assert (c.id, c.thread_id, c.parent_id, c.current_node) == ("", "", "", "")
    assert c.channel_values is None and c.metadata is None
    assert c.next_nodes == [] and c.barrier_state == {}
    assert c.interrupt_phase == v.CheckpointPhase.Completed
    assert (c.step, c.timestamp, c.schema_version) == (0, 0, 4)
    w = v.PendingWrite()
    assert (w.task_id, w.node_name, w.step, w.timestamp) == ("", "", 0, 0)
    assert w.writes is None and w.command is None and w.sends is None


def test_phase_is_a_classic_enumeration():
    assert int(v.CheckpointPhase.NodeInterrupt) == 3
    assert v.CheckpointPhase(4) == v.CheckpointPhase.Updated
    assert v.CheckpointPhase.After != 1
    assert not hasattr(v, "Before")
    c = v.Checkpoint()
    with pytest.raises(TypeError):
        c.interrupt_phase = 1
    c.interrupt_phase = v.CheckpointPhase.After
    assert c.interrupt_phase == v.CheckpointPhase.After


def test_reads_are_copies_and_writes_replace():
    c = v.Checkpoint()
    c.channel_values = {"x": [1]}
    c.channel_values["x"].append(2)
    assert c.channel_values == {"x": [1]}
    assert c.channel_values is not c.channel_values
    c.next_nodes = ("a", "b")
    c.next_nodes.append("c")
    assert c.next_nodes == ["a", "b"]
    c.barrier_state = {"join": {"a", "b"}, "early": frozenset()}
    c.barrier_state["join"].add("z")
    assert c.barrier_state == {"early": set(), "join": {"a", "b"}}
    assert list(c.barrier_state) == ["early", "join"]
    c.metadata = {1: object}
    assert c.metadata == {"1": str(object)}


@pytest.mark.parametrize(
    "field, value",
    [
        ("next_nodes", "ab"),
        ("barrier_state", {"join": ["a"]}),
        ("schema_version", -1),
        ("schema_version", 4294967296),
        ("step", 1.5),
        ("step", 2**63),
    ],
)
def test_wrong_kinds_are_refused_and_leave_the_field(field, value):
    c = v.Checkpoint()
    before = getattr(c, field)
    with pytest.raises(TypeError):
        setattr(c, field, value)
    assert getattr(c, field) == before


def test_generate_id_gives_distinct_ids():
    ids = {v.Checkpoint.generate_id() for _ in range(100)}
    assert len(ids) == 100


def test_in_memory_store_round_trip():
    store = v.InMemoryCheckpointStore()
    assert isinstance(store, v.CheckpointStore)
    assert store.load_latest("t") is None
    first = v.Checkpoint()
    first.id, first.thread_id, first.channel_values = "c1", "t", {"x": 1}
    store.save(first)
    first.channel_values = {"x": 99}  # the store holds its own copy
    second = v.Checkpoint()
    second.id, second.thread_id, second.parent_id = "c2", "t", "c1"
    store.save(second)
    assert [c.id for c in store.list("t")] == ["c2", "c1"]
    assert [c.id for c in store.list("t", 1)] == ["c2"]
    assert store.load_by_id("c1").channel_values == {"x": 1}
    w = v.PendingWrite()
    w.node_name, w.writes = "a", [{"channel": "x", "value": 2}]
    store.put_writes("t", "c2", w)
    assert [x.node_name for x in store.get_writes("t", "c2")] == ["a"]
    store.clear_writes("t", "c2")
    assert store.get_writes("t", "c2") == []
    store.delete_thread("t")
    assert store.load_latest("t") is None
    with pytest.raises(TypeError):
        store.list("t", 2**31)
