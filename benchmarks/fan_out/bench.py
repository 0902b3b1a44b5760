"""Fan-out across worker counts: the same Send fan-out run with 1, 2, 4 and 8 workers.

Branches are Python nodes with a trivial body, a 0.2 ms or 5 ms busy loop (the interpreter lock
held throughout), a 1 ms time.sleep (the lock let go), or tool_dispatch nodes whose AsyncTool
sleeps 1 ms on the tool pool. The worker counts of one case are timed in turns, round after
round, so that load from elsewhere on the machine falls on all of them alike. Each ratio is the
median time with N workers over the median with one: above 1.00x more workers made it slower.

    python benchmarks/fan_out/bench.py [--quick]
"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vantorel as v  # noqa: E402
from common import print_build_info  # noqa: E402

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


class FnNode:
    def __init__(self, body):
        self.body = body

    def run(self, input):
        return self.body(input)


_bodies = {}
v.NodeFactory.register_type("fan_out_bench_fn",
                            lambda name, config, ctx: FnNode(_bodies[config["fn"]]))


def node(key, body):
    _bodies[key] = body
    return {"type": "fan_out_bench_fn", "config": {"fn": key}}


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


def compile_all(graph, context):
    engines = {}
    for workers in WORKERS:
        engine = v.GraphEngine.compile(graph, v.NodeContext(**context))
        engine.set_tool_execution_controller(overlapping("sleepy"))
        engine.set_worker_count(workers)
        engines[workers] = engine
    return engines


def time_in_turns(engines, check, rounds):
    config = v.RunConfig(thread_id="bench", max_steps=5)
    for engine in engines.values():
        assert check(engine.run(config).output)
    times = {workers: [] for workers in engines}
    for _ in range(rounds):
        for workers, engine in engines.items():
            start = time.perf_counter()
            engine.run(config)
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
            cases.append((f"{n} Python branches, {label}", *python_fan_out(n, label)))
        if "--tools" in sys.argv:
            cases.append((f"{n} tool_dispatch branches, 1 ms AsyncTool", *tool_fan_out(n)))
    if "--only" in sys.argv:
        wanted = sys.argv[sys.argv.index("--only") + 1]
        cases = [case for case in cases if wanted in case[0]]
    header = "".join(f"{f'{w} worker' + ('s' if w > 1 else ''):>22}" for w in WORKERS)
    print(f"\n{'case':<46}{header}")
    for title, graph, context, check in cases:
        engines = compile_all(graph, context)
        single = time_in_turns(engines, check, rounds=1)[1]
        rounds = max(3, min(25, int(0.6 / max(single, 1e-4)))) if quick else \
            max(5, min(101, int(3.0 / max(single, 1e-4))))
        medians = time_in_turns(engines, check, rounds)
        cells = "".join(f"{medians[w] * 1e3:11.2f} ms {medians[w] / medians[1]:5.2f}x"
                        for w in WORKERS)
        print(f"{title:<46}{cells}", flush=True)


if __name__ == "__main__":
    main()
