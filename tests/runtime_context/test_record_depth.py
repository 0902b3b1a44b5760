"""An artifact nested as deep as vantorel accepts is stored and read back, by a reopened SQLite
store too; one level deeper is refused when it is made, naming the limit."""
import pytest

import vantorel_engine as v
from rc_helpers import OWNER, artifact

LIMIT = 1000


def nested(depth):
    value = "core"
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("depth", [LIMIT - 1, LIMIT])
def test_the_deepest_accepted_artifact_reads_back(store_factory, depth):
    made = artifact(nested(depth))
    text = made.serialize_canonical()
    assert v.ContextArtifact.parse(text).id == made.id
    first = store_factory()
    assert first.put_artifact(OWNER, made) == v.ContextArtifactPutResult.Stored
    reopened = store_factory() if isinstance(first, v.SQLiteContextStore) else first
    got = reopened.get_artifact(OWNER, made.id)
    assert got.serialize_canonical() == text


def test_one_level_deeper_is_refused_when_made(store):
    with pytest.raises(RecursionError, match=f"more than {LIMIT} levels deep"):
        artifact(nested(LIMIT + 1))
