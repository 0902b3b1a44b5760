"""Reading checkpoints back: `load_latest`, `load_by_id`, a checkpoint's two pending writes
(`get_writes`) and a whole `list` from a SQLite file in
shared memory (tmpfs, so no disk is timed) beside the same reads from the in-memory store, on
the same checkpoints.

Two states: the ten ~8 KB channels of workload.py, one changing per step (values in the blob
table), and two small integers (values inside the checkpoint's row). Every SQLite read verifies
what it reads, so these ratios show what verification costs.
"""

import os
import statistics
import tempfile

from common import best_of
from durable_step import tmpfs_folder
import workload
from vantorel_engine import _vantorel as v

STEPS = 50


def small_chain(thread, steps):
    out, parent = [], ""
    for step in range(steps):
        c = v.Checkpoint()
        c.id = v.Checkpoint.generate_id()
        c.thread_id = thread
        c.parent_id = parent
        c.step = step
        c.channel_values = {"count": step, "total": step * (step + 1) // 2}
        c.channel_versions = {"count": step + 1, "total": step + 1}
        out.append(c)
        parent = c.id
    return out


def pending_writes(store, chain):
    """Two tasks' writes recorded against the middle checkpoint, as a cut-short fan-out leaves."""
    for task in ("charge-card", "send-email"):
        w = v.PendingWrite()
        w.task_id = w.node_name = task
        w.writes = [{"channel": "count", "value": 1, "mode": "overwrite"}]
        store.put_writes(chain[0].thread_id, chain[len(chain) // 2].id, w)


def reads(store, chain):
    """The timed reads, by name, over a saved chain."""
    thread, middle = chain[0].thread_id, chain[len(chain) // 2].id
    return {"load_latest": lambda: store.load_latest(thread),
            "load_by_id": lambda: store.load_by_id(middle),
            "get_writes": lambda: store.get_writes(thread, middle),
            f"list of {len(chain)}": lambda: store.list(thread, -1)}


def measure():
    """Per state and read: seconds on each store and the median SQLite / in-memory ratio."""
    out = {}
    with tempfile.TemporaryDirectory(dir=tmpfs_folder()) as folder:
        for state, chain in (("10 x 8 KB channels", workload.checkpoints("r", STEPS, 1)),
                             ("two integers", small_chain("r", STEPS))):
            memory = v.InMemoryCheckpointStore()
            sqlite = v.SqliteCheckpointStore(os.path.join(folder, f"{len(out)}.db"))
            for checkpoint in chain:
                memory.save(checkpoint)
                sqlite.save(checkpoint)
            pending_writes(memory, chain)
            pending_writes(sqlite, chain)
            on_memory, on_sqlite = reads(memory, chain), reads(sqlite, chain)
            for name in on_memory:
                number = 3 if name.startswith("list") else 100
                # Rounds alternate the two stores, so a busy machine slows both alike.
                rounds = [(best_of(on_memory[name], repeat=1, number=number),
                           best_of(on_sqlite[name], repeat=1, number=number)) for _ in range(9)]
                out[(state, name)] = (statistics.median(m for m, _ in rounds),
                                      statistics.median(s for _, s in rounds),
                                      statistics.median(s / m for m, s in rounds))
    return out


def main():
    results = measure()
    print(f"\nReading checkpoints back (chains of {STEPS}; medians of rounds alternating the stores)")
    print(f"  {'state':<20} {'read':<12} {'in-memory':>12} {'SQLite tmpfs':>13} {'SQLite / memory':>16}")
    for (state, name), (memory, sqlite, ratio) in results.items():
        print(f"  {state:<20} {name:<12} {memory * 1e6:9.1f} us {sqlite * 1e6:10.1f} us {ratio:15.2f}x")


if __name__ == "__main__":
    main()
