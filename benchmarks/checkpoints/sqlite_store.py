"""The SQLite variant: a store in a fresh file; bytes are the file's size after a WAL checkpoint."""

import os
import sqlite3

from vantorel_engine import _vantorel as v


def open_store(folder: str, name: str):
    path = os.path.join(folder, f"{name}.db")
    return v.SqliteCheckpointStore(path), lambda: size_of(path)


def size_of(path: str) -> int:
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        pages = db.execute("PRAGMA page_count").fetchone()[0]
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
    return pages * page_size
