"""Fan-out of Python nodes over a worker pool: the nodes share one thread so that the interpreter
lock is not passed between workers, yet each runs once, their writes keep the Send order, and
nodes that wait for one another are all started."""

import threading

import pytest

import vantorel_engine as v

from engine_graphs import compile_graph


def fan_out(fn, body, sends, workers):
    def split(i):
        return v.NodeResult(sends=[v.Send("work", {"n": n}) for n in range(sends)])

    engine = compile_graph({
        "channels": {"out": {"reducer": "append"}},
        "nodes": {"split": fn(split), "work": fn(body)},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "work", "to": "__end__"}],
    })
    engine.set_worker_count(workers)
    return engine.run(v.RunConfig(thread_id="t")).output["out"]


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_each_python_branch_runs_once_in_send_order(fn, workers):
    def work(i):
        return [v.ChannelWrite("out", i.state.get("n"))]

    assert fan_out(fn, work, 50, workers) == list(range(50))


@pytest.mark.timeout(60, method="thread")
def test_python_branches_that_wait_for_each_other_all_start(fn):
    barrier = threading.Barrier(3, timeout=20)

    def work(i):
        barrier.wait()  # releases the interpreter lock while it waits
        return [v.ChannelWrite("out", i.state.get("n"))]

    assert fan_out(fn, work, 3, 4) == [0, 1, 2]
