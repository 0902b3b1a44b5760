"""Checkpoints per second and bytes written per step, SQLite and PostgreSQL side by side.

Two workloads on the same 10-channel state: one channel changes per step, and all ten change
per step. If the cost follows the changed channels, the one-channel workload writes about a
tenth of the bytes of the ten-channel one per step. Then the one-channel case again through
real graph runs, with the in-memory store as the baseline. Last, the cost of one durable step of
a two-integer state on SQLite in shared memory beside the in-memory store, and its bytes per
checkpoint (durable_step.py), and reading checkpoints back from SQLite beside the in-memory store
(reads.py).

PostgreSQL uses VANTOREL_TEST_POSTGRES_URI when set, otherwise a throwaway server started with
scripts/test_postgres.sh for the length of the run.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent))
sys.path.insert(0, str(here))

import durable_step  # noqa: E402
import engine_runs  # noqa: E402
import postgres_store  # noqa: E402
import reads  # noqa: E402
import sqlite_store  # noqa: E402
import workload  # noqa: E402
from common import print_build_info  # noqa: E402
from vantorel_engine import _vantorel as v  # noqa: E402

STEPS = 200


def postgres_server():
    uri = os.environ.get("VANTOREL_TEST_POSTGRES_URI")
    if uri:
        return uri, None
    root = here.parent.parent
    proc = subprocess.Popen(
        ["bash", "-c", ". scripts/test_postgres.sh && start_test_postgres >&2 && "
         "echo \"$VANTOREL_TEST_POSTGRES_URI $VANTOREL_TEST_POSTGRES_BIN\" && read _"],
        cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2:
        proc.communicate()
        return None, None
    os.environ["VANTOREL_TEST_POSTGRES_BIN"] = line[1]
    return line[0], proc


def measure(open_store, where, name, changed):
    chain = workload.checkpoints("bench", STEPS, changed)
    store, size = open_store(where, name)
    before = size()
    start = time.perf_counter()
    for checkpoint in chain:
        store.save(checkpoint)
    seconds = time.perf_counter() - start
    return STEPS / seconds, (size() - before) / STEPS


def measure_runs(store, size):
    before = size()
    start = time.perf_counter()
    saved = engine_runs.run(store, "bench")
    seconds = time.perf_counter() - start
    return saved / seconds, (size() - before) / saved


def main():
    print_build_info()
    results = {}
    runs = {"memory": measure_runs(v.InMemoryCheckpointStore(), lambda: 0)}
    with tempfile.TemporaryDirectory() as folder:
        for changed in (1, 10):
            results[("sqlite", changed)] = measure(sqlite_store.open_store, folder,
                                                   f"changed{changed}", changed)
        runs["sqlite"] = measure_runs(*sqlite_store.open_store(folder, "runs"))
    uri, server = postgres_server()
    try:
        if uri:
            for changed in (1, 10):
                results[("postgres", changed)] = measure(postgres_store.open_store, uri,
                                                         f"changed{changed}", changed)
            runs["postgres"] = measure_runs(*postgres_store.open_store(uri, "runs"))
        else:
            print("note: no PostgreSQL server available; PostgreSQL rows skipped")
    finally:
        if server:
            server.stdin.close()
            server.wait(timeout=60)

    state_bytes = workload.CHANNELS * workload.VALUE_BYTES
    print(f"\n10 channels of ~{workload.VALUE_BYTES} B each (~{state_bytes // 1000} KB of state), "
          f"{STEPS} checkpoints per workload")
    print(f"  {'store':<10} {'changed/step':>12} {'checkpoints/s':>14} {'bytes/step':>12} "
          f"{'bytes vs 10 changed':>20}")
    for (backend, changed), (rate, per_step) in results.items():
        ratio = per_step / results[(backend, 10)][1]
        print(f"  {backend:<10} {changed:>12} {rate:>14.0f} {per_step:>12.0f} {ratio:>19.2f}x")

    print(f"\nGraph runs: a chain of {engine_runs.NODES} Python nodes, each changing one channel")
    print(f"  {'store':<10} {'checkpoints/s':>14} {'bytes/checkpoint':>17} {'time vs memory':>15}")
    for backend, (rate, per_step) in runs.items():
        print(f"  {backend:<10} {rate:>14.0f} {per_step:>17.0f} {runs['memory'][0] / rate:>14.2f}x")

    durable_step.main()
    reads.main()


if __name__ == "__main__":
    main()
