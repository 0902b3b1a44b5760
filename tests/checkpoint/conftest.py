import os
import subprocess
import uuid

import pytest

import vantorel_engine as v
from list_store import ListStore


def _psql(admin_uri, sql):
    bindir = os.environ.get("VANTOREL_TEST_POSTGRES_BIN", "")
    psql = os.path.join(bindir, "psql") if bindir else "psql"
    subprocess.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", admin_uri, "-c", sql],
                   check=True, capture_output=True, timeout=60)


@pytest.fixture
def postgres_admin():
    """Runs SQL on the test server as its superuser."""
    uri = os.environ.get("VANTOREL_TEST_POSTGRES_URI")
    if not uri:
        pytest.skip("VANTOREL_TEST_POSTGRES_URI is not set (scripts/test.sh starts a server)")
    return lambda sql: _psql(uri, sql)


@pytest.fixture
def postgres_uri(postgres_admin):
    """URI of a fresh, empty database on the test server, dropped afterwards."""
    base = os.environ["VANTOREL_TEST_POSTGRES_URI"]
    name = "vt_" + uuid.uuid4().hex[:16]
    postgres_admin(f"CREATE DATABASE {name}")
    yield base.rsplit("/", 1)[0] + "/" + name
    postgres_admin(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture
def postgres_sql(postgres_uri):
    """Runs SQL inside the fresh database of `postgres_uri`."""
    return lambda sql: _psql(postgres_uri, sql)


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
