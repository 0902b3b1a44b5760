"""1,000 concurrent requests whose tool sleeps 10 ms on a 32-thread pool: run_async runs of a
two-node graph against the same work in plain asyncio (asyncio.to_thread), side by side."""

import os
import sys

os.environ.setdefault("VANTOREL_TOOL_THREADS", "32")
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import plain_asyncio  # noqa: E402
import vantorel_runs  # noqa: E402
import workload  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402


def rss_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def main() -> None:
    print_build_info()
    assert int(os.environ["VANTOREL_TOOL_THREADS"]) == workload.POOL_THREADS
    n = workload.RUNS
    engine = vantorel_runs.build_engine()
    assert sorted(vantorel_runs.run(engine, n)) == sorted(plain_asyncio.run(n))

    results = {
        "plain asyncio + to_thread": best_of(lambda: plain_asyncio.run(n), repeat=5),
        "GraphEngine.run_async": best_of(lambda: vantorel_runs.run(engine, n), repeat=5),
    }
    report(f"{n} concurrent requests, tool sleeps {workload.TOOL_SLEEP_S * 1e3:.0f} ms on "
           f"{workload.POOL_THREADS} threads", results, baseline="plain asyncio + to_thread")
    for name, seconds in results.items():
        print(f"  {name:<34} {n / seconds:10.0f} requests/s")

    # Memory stays flat across rounds: no per-run state outlives its run.
    sizes = []
    for _ in range(6):
        vantorel_runs.run(engine, n)
        sizes.append(rss_mib())
    print("  resident memory after each further round of run_async (MiB): "
          + ", ".join(f"{s:.1f}" for s in sizes))
    print(f"  growth from round 2 to round 6: {sizes[-1] - sizes[1]:+.1f} MiB")


if __name__ == "__main__":
    main()
