"""Appends per second: the in-memory and SQLite context stores, beside the SQLite checkpoint
store's commits of a small checkpoint. One SQLite append is one transaction, so its rate should
stay near the checkpoint store's commit rate (at most one commit per append)."""

import os
import time

from vantorel_engine import _vantorel as v

import workload


def rate(action, items) -> float:
    start = time.perf_counter()
    for item in items:
        action(item)
    return len(items) / (time.perf_counter() - start)


def measure(folder: str, count: int) -> dict:
    feed = v.ContextStoreFeed(workload.OWNER, workload.FEED)
    chain = workload.records(count)
    memory = v.InMemoryContextStore()
    sqlite = v.SQLiteContextStore(os.path.join(folder, "context.db"))
    checkpoints = v.SqliteCheckpointStore(os.path.join(folder, "checkpoints.db"))
    small = workload.small_checkpoints(count)
    return {
        "SQLite checkpoint store (save)": rate(checkpoints.save, small),
        "SQLiteContextStore": rate(lambda r: sqlite.append_history(feed, r, None), chain),
        "InMemoryContextStore": rate(lambda r: memory.append_history(feed, r, None), chain),
    }
