"""The PostgreSQL variant: a store in a fresh database; bytes are the tables' total size."""

import os
import subprocess
import uuid

from vantorel_engine import _vantorel as v


def _psql(uri: str, sql: str) -> str:
    bindir = os.environ.get("VANTOREL_TEST_POSTGRES_BIN", "")
    psql = os.path.join(bindir, "psql") if bindir else "psql"
    return subprocess.run([psql, "-X", "-q", "-t", "-A", "-d", uri, "-c", sql], check=True,
                          capture_output=True, text=True).stdout.strip()


def open_store(admin_uri: str, name: str):
    database = f"bench_{name}_{uuid.uuid4().hex[:8]}"
    _psql(admin_uri, f"CREATE DATABASE {database}")
    uri = admin_uri.rsplit("/", 1)[0] + "/" + database
    size_sql = ("SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0) FROM pg_class c "
                "WHERE c.relkind = 'r' AND c.relname LIKE 'vantorel%'")
    return v.PostgresCheckpointStore(uri, pool_size=1), lambda: int(_psql(uri, size_sql))
