"""Fan-out of Python nodes over a worker pool: nodes that keep the interpreter lock run on the
run's own thread, as with one worker, so the lock is not passed between workers; nodes that let
it go overlap on the pool. Either way each runs once, their writes keep the Send order, and
failures, cancellation, interrupts, events, async runs and concurrent runs behave as with one
worker."""

import asyncio
import threading
import time

import pytest

import vantorel_engine as v

from engine_graphs import compile_graph


def fan_out_engine(fn, body, sends, workers):
    def split(i):
        return v.NodeResult(sends=[v.Send("work", {"n": n}) for n in range(sends)])

    def work(i):
        body(i)
        return [v.ChannelWrite("out", i.state.get("n"))]

    engine = compile_graph({
        "channels": {"out": {"reducer": "append"}},
        "nodes": {"split": fn(split), "work": fn(work)},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "work", "to": "__end__"}],
    })
    engine.set_worker_count(workers)
    return engine


def fan_out(fn, body, sends, workers):
    return fan_out_engine(fn, body, sends, workers).run(v.RunConfig(thread_id="t")).output["out"]


def keeps_the_lock(i):
    pass


def lets_the_lock_go(i):
    time.sleep(0.002)


def alternating(i):
    if i.state.get("n") % 2:
        time.sleep(0.002)


BODIES = [keeps_the_lock, lets_the_lock_go, alternating]


@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("body", BODIES)
def test_each_python_branch_runs_once_in_send_order(fn, workers, body):
    calls = []

    def counted(i):
        calls.append(i.state.get("n"))
        body(i)

    assert fan_out(fn, counted, 50, workers) == list(range(50))
    assert sorted(calls) == list(range(50))


def test_branches_that_keep_the_lock_run_on_the_callers_thread(fn):
    threads = set()
    assert fan_out(fn, lambda i: threads.add(threading.get_ident()), 200, 4) == list(range(200))
    assert threads == {threading.get_ident()}


@pytest.mark.timeout(60, method="thread")
@pytest.mark.parametrize("parties, workers", [(3, 4), (4, 4), (8, 8)])
def test_python_branches_that_wait_for_each_other_all_start(fn, parties, workers):
    barrier = threading.Barrier(parties, timeout=20)
    # Waiting releases the interpreter lock: the pool's workers take the branches beside the
    # run's thread.
    assert fan_out(fn, lambda i: barrier.wait(), parties, workers) == list(range(parties))


class Tagged(Exception):
    pass


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("body", BODIES)
def test_an_error_in_one_branch_reaches_the_caller_and_the_engine_runs_on(fn, workers, body):
    def work(i):
        body(i)
        if i.state.get("n") == 17:
            raise Tagged("branch 17 broke")

    engine = fan_out_engine(fn, work, 40, workers)
    for _ in range(3):
        with pytest.raises(Tagged, match="branch 17 broke") as caught:
            engine.run(v.RunConfig(thread_id="t"))
        assert caught.value.node_name == "work"


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("body", BODIES)
def test_cancelling_mid_fan_out_leaves_the_rest_unstarted(fn, workers, body):
    config = v.RunConfig(thread_id="t")
    config.cancel_token = v.CancelToken()
    started = []

    def work(i):
        started.append(i.state.get("n"))
        if i.state.get("n") == 10:
            config.cancel_token.cancel()
        body(i)

    engine = fan_out_engine(fn, work, 60, workers)
    with pytest.raises(RuntimeError, match="cancelled"):
        engine.run(config)
    assert 10 in started and len(started) < 60
    assert engine.run(v.RunConfig(thread_id="u")).output["out"] == list(range(60))


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("body", BODIES)
def test_an_interrupted_branch_resumes_alone_after_its_finished_siblings(fn, workers, body):
    calls = []

    def work(i):
        calls.append(i.state.get("n"))
        body(i)
        if i.state.get("n") == 7 and i.ctx.resume_value is None:
            raise v.NodeInterrupt("seven?")

    engine = fan_out_engine(fn, work, 30, workers)
    paused = engine.run(v.RunConfig(thread_id="t"))
    assert paused.interrupted and paused.interrupt_node == "work"
    done = engine.resume("t", "yes")
    assert done.output["out"] == list(range(30))
    assert sorted(calls) == sorted(list(range(30)) + [7])


def test_streamed_events_name_every_branch_once(fn):
    engine = fan_out_engine(fn, alternating, 30, 4)
    events = []
    engine.run_stream(v.RunConfig(thread_id="t", stream_mode=v.StreamMode.EVENTS), events.append)
    for kind in (v.GraphEvent.Type.NODE_START, v.GraphEvent.Type.NODE_END):
        assert [e.node_name for e in events if e.type == kind] == ["split"] + ["work"] * 30


@pytest.mark.timeout(120)
def test_async_runs_share_an_engine_with_workers(fn):
    engine = fan_out_engine(fn, alternating, 30, 4)

    async def runs():
        configs = [v.RunConfig(thread_id=f"t{k}") for k in range(6)]
        return await asyncio.gather(*(engine.run_async(c) for c in configs))

    for result in asyncio.run(runs()):
        assert result.output["out"] == list(range(30))


@pytest.mark.timeout(120)
def test_concurrent_runs_from_many_threads_share_an_engine_with_workers(fn):
    def work(i):
        alternating(i)
        if i.state.get("n") == 13 and i.ctx.thread_id.endswith("!"):
            raise Tagged("thirteen")

    engine = fan_out_engine(fn, work, 30, 4)
    outcomes = {}

    def runs(k):
        seen = []
        for round in range(5):
            thread = f"t{k}-{round}" + ("!" if (k + round) % 3 == 0 else "")
            try:
                seen.append(engine.run(v.RunConfig(thread_id=thread)).output["out"])
            except Tagged:
                seen.append("failed")
        outcomes[k] = seen

    threads = [threading.Thread(target=runs, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(6):
        expected = ["failed" if (k + r) % 3 == 0 else list(range(30)) for r in range(5)]
        assert outcomes[k] == expected


class Echo(v.AsyncTool):
    name = "echo"

    def execute(self, args):
        return str(args["n"])


@pytest.mark.timeout(120)
def test_async_tool_calls_that_end_at_once_across_parallel_branches(fn):
    # A call on the tool pool can end, and resume its branch on another worker, before the
    # branch has finished starting it.
    def split(i):
        sends = []
        for n in range(100):
            call = {"id": f"c{n}", "name": "echo", "arguments": f'{{"n": {n}}}'}
            sends.append(v.Send("tools", {"messages": [
                {"role": "assistant", "content": "", "tool_calls": [call]}]}))
        return v.NodeResult(sends=sends)

    engine = v.GraphEngine.compile({
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"split": fn(split), "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "tools", "to": "__end__"}],
    }, v.NodeContext(tools=[Echo()]))
    registry = v.ToolExecutionPolicyRegistry()
    policy = v.ToolExecutionPolicy()
    policy.concurrency = v.ToolConcurrency.Reentrant
    registry.upsert("echo", policy)
    engine.set_tool_execution_controller(v.ToolExecutionController(registry))
    engine.set_worker_count(8)
    for round in range(10):
        output = engine.run(v.RunConfig(thread_id=f"t{round}")).output
        assert [m["content"] for m in output["messages"]] == [str(n) for n in range(100)]
