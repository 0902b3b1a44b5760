"""Run-loop overhead: the engine against bare Python calls of the same node functions.

Scenarios: a chain of 1,000 trivial nodes; a fan-out of 1,000 Sends (1 and 4 workers); a 10-node
agent loop (model -> tools -> model) over a 1,000-message transcript; the same loop over starting
histories of 0 to 5,000 messages beside a plain-Python loop over a list; the cost of one turn of
that loop beside 0 and 5,000 messages; one run of a one-node graph beside one step of a long
chain; and the cost of one step beside a large channel that no node changes.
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

    # Long conversations: the engine's cost per run must not grow with the history it carries.
    sizes = (0, 200, 1000, 5000)
    builtin = engine_runs.compile_agent(AGENT_TURNS)
    python_nodes = engine_runs.compile_py_agent(AGENT_TURNS, "get")
    python_nodes_last = engine_runs.compile_py_agent(AGENT_TURNS, "get_last")
    at_zero = None
    for size in sizes:
        history = workload.transcript_messages(size)
        config = engine_runs.agent_config(workload.transcript(size))
        for engine in (builtin, python_nodes, python_nodes_last):
            assert len(engine_runs.run_agent(engine, config).output["messages"]) == size + 2 * AGENT_TURNS + 1
        times = {
            "plain-Python loop over a list": best_of(lambda: bare_calls.run_agent_on_list(AGENT_TURNS, history), repeat=5, number=5),
            "llm_call + tool_dispatch": best_of(lambda: engine_runs.run_agent(builtin, config), repeat=5, number=5),
            "Python nodes, last message from get()": best_of(lambda: engine_runs.run_agent(python_nodes, config), repeat=5, number=5),
            "Python nodes, last message from get_last()": best_of(lambda: engine_runs.run_agent(python_nodes_last, config), repeat=5, number=5),
        }
        if at_zero is None:
            at_zero = times["llm_call + tool_dispatch"]
        times["llm_call + tool_dispatch at 0 messages"] = at_zero
        report(f"agent loop, {2 * AGENT_TURNS + 1} node runs from a {size}-message history", times,
               baseline="plain-Python loop over a list")

    # One turn (a model step and a tool step) must cost the same beside a long conversation as
    # beside none: the slope between runs of few and many turns leaves out what a run pays once
    # (taking the input in, parsing it, handing the output back).
    few, many = 5, 15
    turn_engines = {
        "llm_call + tool_dispatch": {t: engine_runs.compile_agent(t) for t in (few, many)},
        "Python nodes, get_last()": {t: engine_runs.compile_py_agent(t, "get_last") for t in (few, many)},
    }
    turns = {}
    for size in (0, 5000):
        history = workload.transcript_messages(size)
        runs = {t: best_of(lambda t=t: bare_calls.run_agent_on_list(t, history), repeat=5, number=3)
                for t in (few, many)}
        turns[f"plain-Python loop, {size} messages"] = (runs[many] - runs[few]) / (many - few)
        config = engine_runs.agent_config(workload.transcript(size))
        for name, engines in turn_engines.items():
            runs = {t: best_of(lambda t=t: engine_runs.run_agent(engines[t], config), repeat=5, number=3)
                    for t in (few, many)}
            turns[f"{name}, {size} messages"] = (runs[many] - runs[few]) / (many - few)
    report("cost of one agent turn, as the slope between 5- and 15-turn runs", turns,
           baseline="llm_call + tool_dispatch, 0 messages")

    # A synchronous run of one node against one step of a long chain (the slope, as below).
    one = engine_runs.compile_chain(1)
    one_config = engine_runs.chain_config(1)
    chains = {n: engine_runs.compile_chain(n) for n in (100, 400)}
    chain_configs = {n: engine_runs.chain_config(n) for n in (100, 400)}
    chain_times = {n: best_of(lambda n=n: engine_runs.run_chain(chains[n], chain_configs[n])) for n in (100, 400)}
    report("a one-node run against one step of a chain", {
        "one step of a chain": (chain_times[400] - chain_times[100]) / 300,
        "GraphEngine.run of a one-node graph": best_of(lambda: engine_runs.run_chain(one, one_config), number=200),
    }, baseline="one step of a chain")

    # A channel no node writes must not make steps dearer: its value is shared, never copied.
    # The per-step cost is the slope between a short and a long chain, which leaves out what a
    # run pays once (writing the input, building the output).
    short, long = 100, 400
    big = {"history": {"reducer": "overwrite"}}

    def per_step(store, input):
        engines = {n: engine_runs.compile_chain(n, big, store=store) for n in (short, long)}
        configs = {n: engine_runs.chain_config(n, input) for n in (short, long)}
        times = {n: best_of(lambda n=n: engine_runs.run_chain(engines[n], configs[n])) for n in (short, long)}
        return (times[long] - times[short]) / (long - short)

    report("cost of one step beside an unchanged channel", {
        "empty channel": per_step(False, {"history": []}),
        f"{N}-message channel": per_step(False, {"history": transcript}),
        "empty channel, in-memory checkpoints": per_step(True, {"history": []}),
        f"{N}-message channel, in-memory checkpoints": per_step(True, {"history": transcript}),
    }, baseline="empty channel")

if __name__ == "__main__":
    main()
