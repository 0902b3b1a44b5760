"""The cost of durability for a small state: one graph step on a SQLite file in shared memory
(tmpfs, so no disk is timed) beside the same step on the in-memory store, and the bytes one
checkpoint of a two-integer state adds to the SQLite file.

Each node of a chain writes both integer channels, so every step saves one checkpoint.
Bytes are measured two ways: the file's growth per checkpoint after a WAL checkpoint (whole
pages, so free space inside pages counts), and, where SQLite has the dbstat table, the pages
the store's tables and indexes use, counted the same way.
"""

import os
import sqlite3
import statistics
import tempfile

from common import best_of
from vantorel_engine import _vantorel as v

NODES = 200


class WriteBoth:
    def __init__(self, step):
        self.writes = [v.ChannelWrite("count", step, v.ChannelWrite.Mode.OVERWRITE),
                       v.ChannelWrite("total", step * (step + 1) // 2, v.ChannelWrite.Mode.OVERWRITE)]

    def run(self, input):
        return self.writes


def _factory(name, config, ctx):
    return WriteBoth(int(name[1:]))


def definition():
    names = [f"n{i}" for i in range(NODES)]
    path = ["__start__", *names, "__end__"]
    return {
        "name": "durable_step",
        "channels": {"count": {"default": 0}, "total": {"default": 0}},
        "nodes": {name: {"type": "durable_step_write"} for name in names},
        "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])],
    }


def tmpfs_folder():
    """A folder in shared memory when the machine has one, else the usual temporary folder."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def file_bytes(path):
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        pages = db.execute("PRAGMA page_count").fetchone()[0]
        free = db.execute("PRAGMA freelist_count").fetchone()[0]
        size = db.execute("PRAGMA page_size").fetchone()[0]
    return (pages - free) * size


def table_bytes(path):
    """Bytes of the pages holding the store's tables and indexes, or None without dbstat."""
    try:
        with sqlite3.connect(path) as db:
            return db.execute("SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'vantorel%'").fetchone()[0]
    except sqlite3.OperationalError:
        return None


def measure():
    """Seconds per step for both stores and bytes per checkpoint, measured in this one run."""
    v.NodeFactory.register_type("durable_step_write", _factory)
    config_counter = iter(range(1_000_000))

    def run_on(engine):
        thread = f"t{next(config_counter)}"
        engine.run(v.RunConfig(thread_id=thread, max_steps=NODES + 10))
        return thread

    memory = v.GraphEngine.compile(definition(), v.NodeContext(), v.InMemoryCheckpointStore())
    with tempfile.TemporaryDirectory(dir=tmpfs_folder()) as folder:
        path = os.path.join(folder, "steps.db")
        store = v.SqliteCheckpointStore(path)
        sqlite = v.GraphEngine.compile(definition(), v.NodeContext(), store)
        run_on(sqlite)  # warm: the file's first pages and the statements
        # Rounds alternate the two stores, so a busy machine slows both alike.
        rounds = [(best_of(lambda: run_on(memory), repeat=1) / NODES,
                   best_of(lambda: run_on(sqlite), repeat=1) / NODES) for _ in range(9)]
        times = {"in-memory store": statistics.median(m for m, _ in rounds),
                 "SQLite on tmpfs": statistics.median(s for _, s in rounds)}
        ratio = statistics.median(s / m for m, s in rounds)

        # Growth over many checkpoints of one fresh file, so the fixed pages of an empty file
        # do not count.
        growth_path = os.path.join(folder, "growth.db")
        growth_store = v.SqliteCheckpointStore(growth_path)
        growth = v.GraphEngine.compile(definition(), v.NodeContext(), growth_store)
        run_on(growth)
        file_before, tables_before = file_bytes(growth_path), table_bytes(growth_path)
        saved = 0
        for _ in range(5):
            saved += len(growth.get_state_history(run_on(growth), 1_000_000))
        per_checkpoint = {"file growth": (file_bytes(growth_path) - file_before) / saved}
        tables_after = table_bytes(growth_path)
        if tables_after is not None:
            per_checkpoint["dbstat pages"] = (tables_after - tables_before) / saved
    return times, ratio, per_checkpoint


def main():
    times, ratio, per_checkpoint = measure()
    print(f"\nOne step of a {NODES}-node chain over a two-integer state, each step saved "
          "(medians of rounds alternating the stores)")
    for name, seconds in times.items():
        print(f"  {name:<18} {seconds * 1e6:9.1f} us/step")
    print(f"  SQLite step / in-memory step: {ratio:.2f}x")
    print("Bytes per checkpoint of the two-integer state (SQLite)")
    for name, size in per_checkpoint.items():
        print(f"  {name:<18} {size:9.0f} B")


if __name__ == "__main__":
    main()
