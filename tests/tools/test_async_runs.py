"""run_async, run_stream_async and resume_async under a real asyncio loop, with real threads."""

import asyncio
import gc
import subprocess
import sys
import textwrap
import threading

import pytest

import vantorel_engine as v

from tooling import RecordingAsyncTool, asking, compile_tools, reentrant, replies

pytestmark = pytest.mark.timeout(60)

_bodies = {}


class FnNode:
    def __init__(self, name, config):
        self.name = name
        self.body = _bodies[config["fn"]]

    def run(self, input):
        return self.body(input)

    def get_name(self):
        return self.name


v.NodeFactory.register_type("async_suite_fn", lambda name, config, ctx: FnNode(name, config))


def node(key, body):
    _bodies[key] = body
    return {"type": "async_suite_fn", "config": {"fn": key}}


def two_nodes(first, second, store=True):
    definition = {
        "name": "pair",
        "channels": {"log": {"reducer": "append"}},
        "nodes": {"a": node(f"a{id(first)}", first), "b": node(f"b{id(second)}", second)},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
                  {"from": "b", "to": "__end__"}],
    }
    return v.GraphEngine.compile(definition, v.NodeContext(),
                                 v.InMemoryCheckpointStore() if store else None)


def log(text):
    return [v.ChannelWrite("log", text)]


def test_run_async_needs_a_running_loop():
    engine = two_nodes(lambda i: log("a"), lambda i: log("b"))
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.run_async(v.RunConfig(thread_id="t"))


@pytest.mark.asyncio
async def test_many_concurrent_runs_share_one_background_thread():
    threads = set()

    def record(i):
        threads.add(threading.get_ident())
        return log(i.ctx.thread_id)

    engine = two_nodes(record, lambda i: log("b"))
    configs = [v.RunConfig(thread_id=f"t{n}") for n in range(50)]
    results = await asyncio.gather(*(engine.run_async(c) for c in configs))
    assert [r.output["log"] for r in results] == [[f"t{n}", "b"] for n in range(50)]
    assert len(threads) == 1 and threading.get_ident() not in threads
    assert all(c.cancel_token is None for c in configs)  # the run's own token stays private


@pytest.mark.asyncio
async def test_async_tools_block_on_the_pool_while_other_runs_go_on():
    gate = threading.Event()
    tool = RecordingAsyncTool("slow", gate=gate)
    engine = compile_tools(tool, controller=reentrant("slow"))
    runs = [asyncio.ensure_future(engine.run_async(
        v.RunConfig(thread_id=f"t{n}", input=asking(("slow", {"n": n}))))) for n in range(8)]
    quick = two_nodes(lambda i: log("a"), lambda i: log("b"))
    # Eight tool calls are blocked on pool threads, yet another run completes meanwhile.
    assert (await quick.run_async(v.RunConfig(thread_id="q"))).output["log"] == ["a", "b"]
    assert not any(r.done() for r in runs)
    gate.set()
    results = await asyncio.gather(*runs)
    assert sorted(replies(r)[0] for r in results) == sorted(f'{{"n": {n}}}' for n in range(8))
    assert threading.get_ident() not in tool.threads


@pytest.mark.asyncio
async def test_a_python_checkpoint_store_that_waits_holds_up_no_other_run():
    inside, release = threading.Event(), threading.Event()

    class Waiting(v.CheckpointStore):
        def __init__(self):
            super().__init__()
            self.saved = []

        def save(self, checkpoint):
            inside.set()
            release.wait(20)  # a disk or a network that is slow to answer
            self.saved.append(checkpoint)

        def load_latest(self, thread_id):
            mine = [c for c in self.saved if c.thread_id == thread_id]
            return mine[-1] if mine else None

        def load_by_id(self, checkpoint_id):
            return next((c for c in self.saved if c.id == checkpoint_id), None)

        def list(self, thread_id, limit):
            return []

        def delete_thread(self, thread_id):
            pass

    store = Waiting()
    slow = two_nodes(lambda i: log("a"), lambda i: log("b"), store=False)
    slow.set_checkpoint_store(store)
    waiting = asyncio.ensure_future(slow.run_async(v.RunConfig(thread_id="s")))
    assert await asyncio.get_running_loop().run_in_executor(None, inside.wait, 20)
    quick = two_nodes(lambda i: log("c"), lambda i: log("d"))
    try:
        result = await asyncio.wait_for(quick.run_async(v.RunConfig(thread_id="q")), 15)
        assert result.output["log"] == ["c", "d"] and not waiting.done()
    finally:
        release.set()
    assert (await waiting).output["log"] == ["a", "b"]
    assert store.saved and all(c.thread_id == "s" for c in store.saved)


@pytest.mark.asyncio
async def test_a_failing_run_raises_its_own_exception():
    def broken(i):
        raise KeyError("missing")

    engine = two_nodes(broken, lambda i: log("b"))
    with pytest.raises(KeyError, match="missing") as info:
        await engine.run_async(v.RunConfig(thread_id="t"))
    assert info.value.node_name == "a"


@pytest.mark.asyncio
@pytest.mark.parametrize("streamed", [False, True])
async def test_cancelling_the_task_cancels_a_run_blocked_in_a_node(streamed):
    inside, release = threading.Event(), threading.Event()
    reached_b = []

    def block(i):
        inside.set()
        release.wait(30)
        return log("a")

    engine = two_nodes(block, lambda i: reached_b.append(1))
    token = v.CancelToken()
    cfg = v.RunConfig(thread_id="t")
    cfg.cancel_token = token
    start = (lambda: engine.run_stream_async(cfg, lambda e: None)) if streamed else (
        lambda: engine.run_async(cfg))
    task = asyncio.ensure_future(start())
    await asyncio.get_running_loop().run_in_executor(None, inside.wait, 30)

    async def canceller():
        task.cancel()

    await asyncio.create_task(canceller())
    with pytest.raises(asyncio.CancelledError):
        await task  # at once, although the node is still running
    assert token.is_cancelled()
    release.set()
    await asyncio.sleep(0.2)
    assert reached_b == []  # the run stopped at its next step


class Blocking(v.AsyncTool):
    name = "slow"

    def __init__(self):
        self.inside, self.release = threading.Event(), threading.Event()

    def execute(self, args):
        self.inside.set()
        self.release.wait(30)
        return "late"


@pytest.mark.asyncio
async def test_cancelling_while_an_async_tool_runs_resolves_at_once():
    tool = Blocking()
    engine = compile_tools(tool)
    token = v.CancelToken()
    cfg = v.RunConfig(thread_id="t", input=asking(("slow", {})))
    cfg.cancel_token = token
    task = asyncio.ensure_future(engine.run_async(cfg))
    await asyncio.get_running_loop().run_in_executor(None, tool.inside.wait, 30)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.sleep(0)  # the future's done-callbacks run in the loop's next round
    assert token.is_cancelled()
    tool.release.set()


@pytest.mark.asyncio
async def test_a_token_cancelled_from_another_thread_stops_the_run():
    inside, release = threading.Event(), threading.Event()

    def block(i):
        inside.set()
        release.wait(30)
        return log("a")

    engine = two_nodes(block, lambda i: log("b"))
    token = v.CancelToken()
    cfg = v.RunConfig(thread_id="t")
    cfg.cancel_token = token
    future = engine.run_async(cfg)

    def cancel_then_release():
        inside.wait(30)
        token.cancel()
        release.set()

    threading.Thread(target=cancel_then_release).start()
    with pytest.raises(RuntimeError, match="cancelled"):
        await future


@pytest.mark.asyncio
async def test_stream_events_arrive_on_the_loop_thread_in_order_before_the_result():
    seen = []
    engine = two_nodes(lambda i: log("a"), lambda i: log("b"))

    def callback(event):
        seen.append((event.type, event.node_name, threading.get_ident()))
        if len(seen) == 1:
            raise ValueError("a failing callback stops nothing")

    cfg = v.RunConfig(thread_id="t", stream_mode=v.StreamMode.EVENTS)
    result = await engine.run_stream_async(cfg, callback)
    assert result.output["log"] == ["a", "b"]
    assert [(t, n) for t, n, _ in seen] == [
        (v.GraphEvent.Type.NODE_START, "a"), (v.GraphEvent.Type.NODE_END, "a"),
        (v.GraphEvent.Type.NODE_START, "b"), (v.GraphEvent.Type.NODE_END, "b"),
    ]
    assert {thread for _, _, thread in seen} == {threading.get_ident()}


@pytest.mark.asyncio
async def test_resume_async_hands_over_the_answer_and_ignores_cancellation():
    answers = []

    def ask(i):
        if i.ctx.resume_value is None:
            raise v.NodeInterrupt("name?", {"q": 1})
        answers.append(i.ctx.resume_value)
        return log("a")

    engine = two_nodes(ask, lambda i: log("b"))
    first = await engine.run_async(v.RunConfig(thread_id="h"))
    assert first.interrupted
    result = await engine.resume_async("h", {"name": "Ada"})
    assert not result.interrupted and answers == [{"name": "Ada"}]


@pytest.mark.asyncio
async def test_a_run_completes_after_its_engine_object_is_dropped():
    release = threading.Event()
    engine = two_nodes(lambda i: release.wait(30) and log("a"), lambda i: log("b"))
    future = engine.run_async(v.RunConfig(thread_id="t"))
    del engine
    gc.collect()
    release.set()
    assert (await future).output["log"] == ["a", "b"]


@pytest.mark.asyncio
@pytest.mark.parametrize("streamed", [False, True])
async def test_the_input_is_the_one_given_when_the_run_was_started(streamed):
    """The run reads its own copy of the configuration's input, however the caller's
    configuration changes or goes while the run waits to start."""
    release = threading.Event()
    seen = []
    engine = two_nodes(lambda i: release.wait(30) and seen.append(i.state.get("log")) or log("a"),
                       lambda i: log("b"))
    config = v.RunConfig(thread_id="t", input={"log": ["x", {"k": [1]}]})
    future = (engine.run_stream_async(config, lambda event: None) if streamed
              else engine.run_async(config))
    config.input = {"log": ["changed"]}
    del config
    gc.collect()
    release.set()
    assert (await future).output["log"] == ["x", {"k": [1]}, "a", "b"]
    assert seen == [["x", {"k": [1]}]]


@pytest.mark.asyncio
async def test_safe_setters_ignore_done_futures():
    loop = asyncio.get_running_loop()
    pending, done = loop.create_future(), loop.create_future()
    done.cancel()
    v._vantorel._safe_set_future_result(pending, 1)
    v._vantorel._safe_set_future_result(done, 2)
    v._vantorel._safe_set_future_exception(done, ValueError("late"))
    assert pending.result() == 1 and done.cancelled()
    failing = loop.create_future()
    v._vantorel._safe_set_future_exception(failing, ValueError("x"))
    with pytest.raises(ValueError):
        failing.result()


def test_a_loop_closed_before_the_run_ends_gets_nothing_and_nothing_breaks():
    release = threading.Event()
    engine = two_nodes(lambda i: release.wait(30) and log("a"), lambda i: log("b"))
    loop = asyncio.new_event_loop()

    async def start():
        return engine.run_async(v.RunConfig(thread_id="t"))

    future = loop.run_until_complete(start())
    loop.close()
    release.set()
    async def again():
        return await engine.run_async(v.RunConfig(thread_id="u"))

    # The next run still works: the closed loop's completion was dropped quietly.
    assert asyncio.run(again()).output["log"] == ["a", "b"]
    assert not future.done()


def test_interpreter_exit_with_runs_in_flight_does_not_hang():
    script = textwrap.dedent(
        """
        import asyncio, threading, vantorel_engine as v
        class Slow(v.AsyncTool):
            name = "slow"
            def execute(self, args):
                threading.Event().wait(0.5)
                return "late"
        class Sleepy:
            def __init__(self, name, config): pass
            def run(self, input):
                threading.Event().wait(0.5)
        v.NodeFactory.register_type("sleepy", lambda n, c, x: Sleepy(n, c))
        async def main():
            tools = v.GraphEngine.compile(
                {"channels": {"messages": {"reducer": "append"}},
                 "nodes": {"t": {"type": "tool_dispatch"}},
                 "edges": [{"from": "__start__", "to": "t"}, {"from": "t", "to": "__end__"}]},
                v.NodeContext(tools=[Slow()]))
            sleepy = v.GraphEngine.compile(
                {"nodes": {"s": {"type": "sleepy"}},
                 "edges": [{"from": "__start__", "to": "s"}, {"from": "s", "to": "__end__"}]},
                v.NodeContext())
            msg = {"role": "assistant", "content": "", "tool_calls": [
                {"id": "c", "name": "slow", "arguments": "{}"}]}
            tools.run_async(v.RunConfig(thread_id="a", input={"messages": [msg]}))
            sleepy.run_async(v.RunConfig(thread_id="b"))
            await asyncio.sleep(0.1)
        asyncio.run(main())
        print("exiting")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "exiting" in out.stdout


def _admitted_hook(calls, delivery):
    data = v.HookDefinitionData()
    data.definition_id = "admitted"
    data.target_id = "count"
    data.phase = v.HookPhase.MessageAdmitted
    data.delivery = delivery
    return v.create_hook_runtime([v.HookDefinition.create(data)],
                                 {"count": lambda *args: calls.append(1)})


@pytest.mark.asyncio
@pytest.mark.parametrize("delivery", [v.HookDelivery.BlockingMandatory,
                                      v.HookDelivery.DurableObservational])
async def test_async_runs_with_a_firing_hook_one_after_another_and_at_once(delivery):
    calls = []
    engine = two_nodes(lambda i: log("a"), lambda i: log("b"))
    engine.set_hook_runtime(_admitted_hook(calls, delivery))
    for n in range(20):
        assert (await engine.run_async(v.RunConfig(thread_id=f"s{n}"))).output["log"] == ["a", "b"]
        await engine.run_stream_async(v.RunConfig(thread_id=f"e{n}"), lambda e: None)
    results = await asyncio.gather(*(engine.run_async(v.RunConfig(thread_id=f"c{n}"))
                                     for n in range(20)))
    assert all(r.output["log"] == ["a", "b"] for r in results)
    gc.collect()
    assert len(calls) == 60
