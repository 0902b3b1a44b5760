"""Context stores, in memory and on SQLite, through one suite: append-only feeds, heads, digested
range snapshots that hydrate back into the same records, and artifacts per owner."""
import json

import pytest

import vantorel_engine as v
from rc_helpers import FEED, OWNER, artifact, feed_records, fill, history_record

FEED_REF = v.ContextStoreFeed(OWNER, FEED)


def test_empty_feed_has_head_zero(store):
    head = store.history_head(FEED_REF)
    assert head.sequence == 0 and head.record_id is None


def test_appends_move_the_head_and_never_overwrite(store):
    records = feed_records(3)
    fill(store, records)
    head = store.history_head(FEED_REF)
    assert (head.sequence, head.record_id) == (3, records[2].id)

    assert store.append_history(FEED_REF, records[1], None) == v.ContextStoreAppendResult.AlreadyPresent
    rival = history_record(2, records[0].id, content="another second message")
    assert store.append_history(FEED_REF, rival, None) == v.ContextStoreAppendResult.Conflict
    rng = store.snapshot_history(FEED_REF, 1, 3)
    assert [r.id for r in v_parse(store.hydrate_history(rng))] == [r.id for r in records]


def v_parse(text):
    return [v.RuntimeHistoryRecord.parse(t) for t in json.loads(text)["records"]]


def test_expected_head_guards_against_a_moved_feed(store):
    records = feed_records(2)
    fill(store, records[:1])
    assert store.append_history(FEED_REF, records[1], "sha256:" + "0" * 64) == v.ContextStoreAppendResult.Conflict
    assert store.history_head(FEED_REF).sequence == 1
    assert store.append_history(FEED_REF, records[1], records[0].id) == v.ContextStoreAppendResult.Appended


@pytest.mark.parametrize("make,error", [
    (lambda r: history_record(3, r[1].id), "cannot follow the head 1"),
    (lambda r: history_record(2, None), "must name the head"),
    (lambda r: history_record(2, r[0].id, feed="other"), "belongs to feed \"other\""),
    (lambda r: history_record(0, None), "start at 1"),
])
def test_records_that_cannot_extend_the_feed_are_refused(store, make, error):
    records = feed_records(2)
    fill(store, records[:1])
    with pytest.raises(ValueError, match=error):
        store.append_history(FEED_REF, make(records), None)
    assert store.history_head(FEED_REF).sequence == 1


def test_feeds_and_owners_are_apart(store):
    fill(store, feed_records(2))
    fill(store, feed_records(1), owner="owner-2")
    assert store.history_head(v.ContextStoreFeed("owner-2", FEED)).sequence == 1
    assert store.history_head(v.ContextStoreFeed(OWNER, "feed-2")).sequence == 0


def test_snapshot_digests_the_window_and_hydrates_it(store):
    records = feed_records(5)
    fill(store, records)
    rng = store.snapshot_history(FEED_REF, 2, 4)
    assert (rng.owner_id, rng.feed_id, rng.from_sequence, rng.through_sequence) == (OWNER, FEED, 2, 4)
    assert rng.digest.startswith("sha256:") and rng.artifact_uri == "vantorel-history:owner-1/feed-1/2-4"
    hydrated = v_parse(store.hydrate_history(rng))
    assert [r.serialize_canonical() for r in hydrated] == [r.serialize_canonical() for r in records[1:4]]
    assert store.snapshot_history(FEED_REF, 2, 4).digest == rng.digest
    assert store.snapshot_history(FEED_REF, 1, 4).digest != rng.digest


@pytest.mark.parametrize("first,last", [(0, 2), (3, 2), (1, 6)])
def test_snapshot_outside_the_feed_is_refused(store, first, last):
    fill(store, feed_records(5))
    with pytest.raises(ValueError, match="is not inside"):
        store.snapshot_history(FEED_REF, first, last)


def test_hydrate_refuses_a_range_whose_digest_the_feed_does_not_have(store):
    fill(store, feed_records(3))
    rng = store.snapshot_history(FEED_REF, 1, 3)
    rng.digest = "sha256:" + "f" * 64
    with pytest.raises(ValueError, match="digest"):
        store.hydrate_history(rng)


def test_artifacts_per_owner(store):
    a = artifact({"facts": ["x"]})
    assert store.put_artifact(OWNER, a) == v.ContextArtifactPutResult.Stored
    assert store.put_artifact(OWNER, a) == v.ContextArtifactPutResult.AlreadyPresent
    got = store.get_artifact(OWNER, a.id)
    assert got.serialize_canonical() == a.serialize_canonical()
    assert store.get_artifact("owner-2", a.id) is None
    assert store.get_artifact(OWNER, "sha256:" + "0" * 64) is None


def test_two_store_objects_see_one_another(store_factory):
    first, second = store_factory(), store_factory()
    if isinstance(first, v.InMemoryContextStore):
        pytest.skip("in-memory stores share nothing")
    records = feed_records(2)
    fill(first, records[:1])
    assert second.append_history(FEED_REF, records[1], None) == v.ContextStoreAppendResult.Appended
    assert first.history_head(FEED_REF).record_id == records[1].id


def test_bindings_surface(store):
    assert isinstance(store, v.ContextStore)
    assert isinstance(store, v.DurableContextStore) == isinstance(store, v.SQLiteContextStore)
    with pytest.raises(TypeError):
        store.history_head(feed=FEED_REF)
    with pytest.raises(TypeError):
        store.append_history(FEED_REF, feed_records(1)[0])
    with pytest.raises(TypeError):
        store.snapshot_history(FEED_REF, -1, 5)
    head = store.history_head(FEED_REF)
    head.sequence = 9
    assert store.history_head(FEED_REF).sequence == 0
    assert v.ContextStore.history_head(store, FEED_REF).sequence == 0
    for cls in (v.ContextStore, v.DurableContextStore):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
