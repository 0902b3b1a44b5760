"""Fan-out across worker counts: the same Send fan-out run with 1, 2, 4 and 8 workers.

Branches are Python nodes with a trivial body, a 0.2 ms or 5 ms busy loop (the interpreter lock
held throughout) or a 1 ms time.sleep (the lock let go); some runs save each branch's writes to
a SQLite checkpoint store, some run four at a time from Python threads. With --tools, branches
are also tool_dispatch nodes whose AsyncTool sleeps 1 ms on the tool pool. The worker counts of one case are timed in turns, round after
round, so that load from elsewhere on the machine falls on all of them alike. Each ratio is the
median time with N workers over the median with one: above 1.00x more workers made it slower.

    python benchmarks/fan_out/bench.py [--quick] [--tools] [--only TEXT]
"""

import itertools
import json
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vantorel as v  # noqa: E402
from common import print_build_info  # noqa: E402
from python_nodes import node  # noqa: E402

WORKERS = (1, 2, 4, 8)


def busy(seconds):
    def body():
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            pass
    return body


BODIES = {
    "trivial": lambda: None,
    "0.2 ms busy": busy(0.0002),
    "5 ms busy": busy(0.005),
    "1 ms time.sleep": lambda: time.sleep(0.001),
}


def python_fan_out(n, label):
    wait = BODIES[label]

    def split(input):
        return v.NodeResult(sends=[v.Send("work", {"item": i}) for i in range(n)])

    def work(input):
        wait()
        return [v.ChannelWrite("results", input.state.get("item"))]

    return {
        "name": f"fan-out-{n}",
        "channels": {"results": {"reducer": "append"}},
        "nodes": {"split": node(f"split-{n}", split), "work": node(f"work-{label}", work)},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "work", "to": "__end__"}],
    }, {}, lambda output: output["results"] == list(range(n))


class SleepyTool(v.AsyncTool):
    name = "sleepy"

    def execute(self, args):
        time.sleep(0.001)
        return str(args["i"])


def tool_fan_out(n):
    def split(input):
        sends = []
        for i in range(n):
            call = {"id": f"c{i}", "name": "sleepy", "arguments": json.dumps({"i": i})}
            ask = {"role": "assistant", "content": "", "tool_calls": [call]}
            sends.append(v.Send("tools", {"messages": [ask]}))
        return v.NodeResult(sends=sends)

    return {
        "name": f"tool-fan-out-{n}",
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"split": node(f"tool-split-{n}", split), "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "tools", "to": "__end__"}],
    }, {"tools": [SleepyTool()]}, lambda output: len(output["messages"]) == n


def overlapping(name):
    """A tool controller under which calls of `name` may overlap (by default they queue)."""
    registry = v.ToolExecutionPolicyRegistry()
    policy = v.ToolExecutionPolicy()
    policy.concurrency = v.ToolConcurrency.Reentrant
    registry.upsert(name, policy)
    return v.ToolExecutionController(registry)


def compile_all(graph, context, store=None):
    engines = {}
    for workers in WORKERS:
        engine = v.GraphEngine.compile(graph, v.NodeContext(**context),
                                       store(workers) if store else None)
        engine.set_tool_execution_controller(overlapping("sleepy"))
        engine.set_worker_count(workers)
        engines[workers] = engine
    return engines


def time_in_turns(engines, check, rounds, callers=1):
    """`callers` Python threads run the engine at once, one run each, for every sample."""
    runs = itertools.count()

    def config():  # a thread of its own for each run: checkpoints start afresh
        return v.RunConfig(thread_id=f"bench-{next(runs)}", max_steps=5)

    def run_all(engine):
        configs = [config() for _ in range(callers)]
        if callers == 1:
            return engine.run(configs[0])
        threads = [threading.Thread(target=engine.run, args=(c,)) for c in configs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    for engine in engines.values():
        assert check(engine.run(config()).output)
    times = {workers: [] for workers in engines}
    for _ in range(rounds):
        for workers, engine in engines.items():
            start = time.perf_counter()
            run_all(engine)
            times[workers].append(time.perf_counter() - start)
    return {workers: statistics.median(samples) for workers, samples in times.items()}


def main() -> None:
    quick = "--quick" in sys.argv
    print_build_info()
    print(f"{os.cpu_count()} CPUs; median of each worker count, ratio to one worker")
    cases = []
    for n in (10, 100, 1000):
        for label in BODIES:
            if n * {"5 ms busy": 5, "1 ms time.sleep": 1}.get(label, 0) > 600:
                continue  # a 5 s run per sample says nothing the shorter ones do not
            cases.append((f"{n} Python branches, {label}", *python_fan_out(n, label), None, 1))
        if "--tools" in sys.argv:
            cases.append((f"{n} tool_dispatch branches, 1 ms AsyncTool", *tool_fan_out(n), None,
                          1))
    # Each finished branch's writes are saved as it finishes, which the SQLite store does on a
    # thread of its own: the run's thread waits for it, and the lock is free meanwhile.
    folder = tempfile.mkdtemp(prefix="fan-out-bench-")

    def sqlite(workers):
        return v.SqliteCheckpointStore(os.path.join(folder, f"{workers}.db"))

    for label in ("trivial", "0.2 ms busy"):
        cases.append((f"100 Python branches, {label}, SQLite", *python_fan_out(100, label),
                      sqlite, 1))
    # Runs in other Python threads hand the interpreter lock around: the run's thread sleeps
    # while it waits for it, which must not pass for a lock that is free.
    for label in ("trivial", "0.2 ms busy", "1 ms time.sleep"):
        cases.append((f"4 threads x 100 Python branches, {label}", *python_fan_out(100, label),
                      None, 4))
    if "--only" in sys.argv:
        wanted = sys.argv[sys.argv.index("--only") + 1]
        cases = [case for case in cases if wanted in case[0]]
    header = "".join(f"{f'{w} worker' + ('s' if w > 1 else ''):>22}" for w in WORKERS)
    print(f"\n{'case':<46}{header}")
    for title, graph, context, check, store, callers in cases:
        engines = compile_all(graph, context, store)
        single = time_in_turns(engines, check, 1, callers)[1]
        rounds = max(3, min(25, int(0.6 / max(single, 1e-4)))) if quick else \
            max(5, min(101, int(3.0 / max(single, 1e-4))))
        medians = time_in_turns(engines, check, rounds, callers)
        cells = "".join(f"{medians[w] * 1e3:11.2f} ms {medians[w] / medians[1]:5.2f}x"
                        for w in WORKERS)
        print(f"{title:<46}{cells}", flush=True)


if __name__ == "__main__":
    main()
