"""Shared timing helpers: every variant of a scenario runs in the same process on the same input."""

from __future__ import annotations

import gc
import statistics
import sys
import time
from typing import Callable, Dict


def best_of(fn: Callable[[], object], repeat: int = 7, number: int = 1) -> float:
    """Median seconds per call over `repeat` rounds of `number` calls, GC paused while timing."""
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            for _ in range(number):
                fn()
            times.append((time.perf_counter() - start) / number)
        finally:
            gc.enable()
    return statistics.median(times)


def report(title: str, results: Dict[str, float], baseline: str) -> None:
    """Prints absolute times and the ratio of each variant to the baseline."""
    print(f"\n{title}")
    base = results[baseline]
    for name, seconds in results.items():
        print(f"  {name:<34} {seconds * 1e3:10.3f} ms   {seconds / base:6.2f}x of {baseline}")


def print_build_info() -> None:
    import vantorel

    print(f"vantorel {vantorel.__version__} on Python {sys.version.split()[0]}")
    if not __debug__:
        return
    print("note: Python assertions are on (run with -O to turn them off); the engine is built "
          "RelWithDebInfo (optimised, engine assertions off)")


def best_times(workloads: Dict[str, Callable[[], object]], repeat: int) -> Dict[str, float]:
    """Each workload's best of `repeat` timed calls, after one untimed call."""
    times = {}
    for name, fn in workloads.items():
        fn()
        best = float("inf")
        for _ in range(repeat):
            started = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - started)
        times[name] = best
    return times


def compare_builds(worker: str, folder: str, rounds: int, usage: str) -> None:
    """Runs `worker` (Python source that prints a JSON object of workload -> seconds as its last
    line, given `folder` as its first argument) `rounds` times in a fresh interpreter of this
    build and of another, alternating, so both see the same load; prints the medians and the
    ratio of this build to the other. The other is named on the command line: a folder holding
    its staged module (as `cmake --install BUILD --prefix OTHER`, with python/vantorel_engine and
    python/vantorel copied beside it); this build is the one the running interpreter imports."""
    import json
    import os
    import subprocess

    if len(sys.argv) != 2:
        sys.exit(usage)
    builds = {"this build": "", "other build": os.path.abspath(sys.argv[1])}

    def one_round(pythonpath):
        env = dict(os.environ)
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        done = subprocess.run([sys.executable, "-c", worker, folder], env=env, capture_output=True,
                              text=True, timeout=600, check=True)
        return json.loads(done.stdout.splitlines()[-1])

    results = {build: [] for build in builds}
    for _ in range(rounds):
        for build, path in builds.items():
            results[build].append(one_round(path))
    print(f"median of {rounds} rounds, each build in a fresh interpreter per round")
    for name in results["this build"][0]:
        mine = statistics.median(r[name] for r in results["this build"])
        theirs = statistics.median(r[name] for r in results["other build"])
        print(f"  {name:<36} this {mine * 1e3:9.2f} ms   other {theirs * 1e3:9.2f} ms   "
              f"{mine / theirs:5.2f}x")
