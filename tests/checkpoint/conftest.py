import pytest

import vantorel_engine as v
from list_store import ListStore


@pytest.fixture(params=["memory", "sqlite", "postgres", "python"])
def store(request, tmp_path):
    """A fresh checkpoint store of every kind, a Python one included. Modules that need other
    kinds define their own."""
    if request.param == "memory":
        return v.InMemoryCheckpointStore()
    if request.param == "sqlite":
        return v.SqliteCheckpointStore(str(tmp_path / "checkpoints.db"))
    if request.param == "python":
        return ListStore()
    return v.PostgresCheckpointStore(request.getfixturevalue("postgres_uri"), 4)
