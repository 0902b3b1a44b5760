"""Run-loop overhead: the engine against bare Python calls of the same node functions.

Scenarios: a chain of 1,000 trivial nodes; a fan-out of 1,000 Sends (1 and 4 workers); a 10-node
agent loop (model -> tools -> model) over a 1,000-message transcript; and the step cost of a
chain with and without a large channel that no node changes.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bare_calls  # noqa: E402
import engine_runs  # noqa: E402
import workload  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402

N = 1000
AGENT_TURNS = 5  # five model calls and five tool calls: ten node runs


def main() -> None:
    print_build_info()

    chain = engine_runs.compile_chain(N)
    config = engine_runs.chain_config(N)
    assert engine_runs.run_chain(chain, config).execution_trace[-1] == f"n{N - 1}"
    report(f"chain of {N} trivial Python nodes", {
        "bare node calls": best_of(lambda: bare_calls.run_chain(N)),
        "GraphEngine.run": best_of(lambda: engine_runs.run_chain(chain, config)),
    }, baseline="bare node calls")

    fan_1 = engine_runs.compile_fan_out(N, 1)
    fan_4 = engine_runs.compile_fan_out(N, 4)
    assert engine_runs.run_fan_out(fan_4).output["results"] == list(range(N))
    report(f"fan-out of {N} Sends", {
        "bare node calls": best_of(lambda: bare_calls.run_fan_out(N)),
        "GraphEngine.run, 1 worker": best_of(lambda: engine_runs.run_fan_out(fan_1)),
        "GraphEngine.run, 4 workers": best_of(lambda: engine_runs.run_fan_out(fan_4)),
    }, baseline="bare node calls")

    transcript = workload.transcript(N)
    agent = engine_runs.compile_agent(AGENT_TURNS)
    agent_config = engine_runs.agent_config(transcript)
    result = engine_runs.run_agent(agent, agent_config)
    assert len(result.execution_trace) == 2 * AGENT_TURNS + 1
    report(f"agent loop, {2 * AGENT_TURNS + 1} node runs over a {N}-message transcript", {
        "bare provider and tool calls": best_of(lambda: bare_calls.run_agent(AGENT_TURNS, transcript), repeat=5),
        "GraphEngine.run": best_of(lambda: engine_runs.run_agent(agent, agent_config), repeat=5),
    }, baseline="bare provider and tool calls")

    # A channel no node writes must not make steps dearer: its value is shared, never copied.
    steps = 200
    big = {"history": {"reducer": "overwrite"}}
    small_engine = engine_runs.compile_chain(steps, big)
    big_engine = engine_runs.compile_chain(steps, big)
    small_stored = engine_runs.compile_chain(steps, big, store=True)
    big_stored = engine_runs.compile_chain(steps, big, store=True)
    empty = engine_runs.chain_config(steps, {"history": []})
    full = engine_runs.chain_config(steps, {"history": transcript})
    report(f"chain of {steps} nodes beside an unchanged channel (per run)", {
        "empty channel": best_of(lambda: engine_runs.run_chain(small_engine, empty)),
        f"{N}-message channel": best_of(lambda: engine_runs.run_chain(big_engine, full)),
        "empty channel, in-memory checkpoints": best_of(
            lambda: engine_runs.run_chain(small_stored, empty)),
        f"{N}-message channel, in-memory checkpoints": best_of(
            lambda: engine_runs.run_chain(big_stored, full)),
    }, baseline="empty channel")


if __name__ == "__main__":
    main()
