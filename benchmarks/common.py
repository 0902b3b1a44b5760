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
