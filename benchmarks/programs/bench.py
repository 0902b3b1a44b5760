"""Program compile time beside engine compile time: a program that builds one graph of 10 or
100 nodes, compiled by ProgramCompiler (sandbox start-up, evaluation, registry and topology
checks, sealing), against GraphEngine.compile of the same topology given as JSON. Also the peak
resident memory one compile adds, and the resident memory left after many (a leak shows here).

Program run overhead: one program run that runs a sealed 10-node graph 1,000 times (each a run
command with its journal entry, budget accounting and executable check), against the same
graph run 1,000 times directly through GraphEngine.run from Python.
"""

import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vantorel as v  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402

REGISTRY = (v.ProgramRegistryBuilder()
            .add_registered_node("tool_dispatch", "1.0.0", "sha256:bench")
            .add_registered_reducer("append", "1.0.0", "sha256:bench")
            .build())


def program_text(size):
    return f"""
const g = graph("chain").channel("log", {{ reducer: "append", default: [] }});
for (let i = 0; i < {size}; i++) g.node("n" + i, "tool_dispatch", {{ input_channel: "log" }});
g.edge(START, "n0");
for (let i = 1; i < {size}; i++) g.edge("n" + (i - 1), "n" + i);
const chain = g.edge("n{size - 1}", END).seal();
program((input, run) => run.graph(chain, input));
"""


def looped_program_text(size, runs):
    return program_text(size).replace(
        "program((input, run) => run.graph(chain, input));",
        f"program((input, run) => {{ let last = null; for (let i = 0; i < {runs}; i++) "
        f"last = run.graph(chain, input); return last; }});")


def topology(size):
    return {
        "schema_version": 1,
        "name": "chain",
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {f"n{i}": {"type": "tool_dispatch", "config": {"input_channel": "log"}}
                  for i in range(size)},
        "edges": [{"from": "__start__", "to": "n0"}]
        + [{"from": f"n{i - 1}", "to": f"n{i}"} for i in range(1, size)]
        + [{"from": f"n{size - 1}", "to": "__end__"}],
    }


def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


LIBC = ctypes.CDLL("libc.so.6")


def peak_added_kib(fn):
    """Resident memory one call adds at its peak. Free heap is first handed back to the system
    (malloc_trim), so what the call allocates must be faulted in again and shows in VmHWM, which
    clear_refs resets."""
    fn()
    LIBC.malloc_trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        return float("nan")
    before = kib("VmRSS")
    fn()
    return kib("VmHWM") - before


def compare_runs(size=10, runs=1000):
    host = v.LocalProgramHost(REGISTRY, "bench", v.ProgramRunBudget())
    version = host.compile_admit(
        v.ProgramSource.from_javascript("loop.js", looped_program_text(size, runs)),
        v.ProgramRunBudget())
    engine = v.GraphEngine.compile(topology(size), v.NodeContext())
    config = v.RunConfig(thread_id="bench", input={"log": []})
    budget = v.ProgramRunBudget()
    budget.max_core_steps = size * runs

    def program():
        result = host.run(version, {"log": []}, budget)
        assert result.status == v.ProgramTerminalStatus.Completed, result.failure
        assert result.usage.core_steps == size * runs

    def direct():
        for _ in range(runs):
            engine.run(config)

    results = {
        f"GraphEngine.run x{runs}": best_of(direct, repeat=5),
        f"one program, run.graph x{runs}": best_of(program, repeat=5),
    }
    report(f"run a sealed {size}-node graph {runs} times", results, f"GraphEngine.run x{runs}")


def main():
    print_build_info()
    compare_runs()
    compiler = v.ProgramCompiler(REGISTRY)
    ctx = v.NodeContext()
    for size in (10, 100):
        source = v.ProgramSource.from_javascript("chain.js", program_text(size))
        definition = topology(size)
        # Same graph both ways.
        sealed = compiler.compile(source).sealed_core_definitions[0]["definition"]
        assert sealed["nodes"] == definition["nodes"] and sealed["edges"] == definition["edges"]
        variants = {
            "GraphEngine.compile (JSON)": lambda: v.GraphEngine.compile(definition, ctx),
            "ProgramCompiler.compile (JS)": lambda: compiler.compile(source),
        }
        results = {name: best_of(fn, repeat=7, number=5) for name, fn in variants.items()}
        report(f"compile a {size}-node graph", results, "GraphEngine.compile (JSON)")
        for name, fn in variants.items():
            print(f"  {name:<34} peak +{peak_added_kib(fn):8.0f} KiB resident per compile")
        before = kib("VmRSS")
        for _ in range(200):
            compiler.compile(source)
        print(f"  {'resident after 200 more compiles':<34} {kib('VmRSS') - before:+9d} KiB")


if __name__ == "__main__":
    main()
