"""Python tools inside graph runs: where they run, what their results become, how they fail."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

import vantorel_engine as v

from tooling import (RecordingAsyncTool, RecordingTool, asking, compile_tools, reentrant,
                     replies)


def test_plain_tool_runs_inline_and_async_tool_on_the_pool():
    plain, pooled = RecordingTool("plain"), RecordingAsyncTool("pooled")
    engine = compile_tools(plain, pooled)
    result = engine.run(v.RunConfig(thread_id="t", input=asking(("plain", {"x": 1}),
                                                                 ("pooled", {"y": [2]}))))
    assert replies(result) == ['{"x": 1}', '{"y": [2]}']
    assert plain.calls == [{"x": 1}] and pooled.calls == [{"y": [2]}]
    # A synchronous run executes on the caller's thread; only the AsyncTool leaves it.
    assert plain.threads == [threading.get_ident()]
    assert pooled.threads[0] != threading.get_ident()


def test_a_slow_tool_that_is_not_an_async_tool_still_runs_inline():
    class Slow(RecordingTool):
        def execute(self, args):
            threading.Event().wait(0.05)
            return super().execute(args)

    slow = Slow("slow")
    compile_tools(slow).run(v.RunConfig(thread_id="t", input=asking(("slow", {}))))
    assert slow.threads == [threading.get_ident()]


@pytest.mark.parametrize("make", [RecordingTool, RecordingAsyncTool])
@pytest.mark.parametrize(
    "returned, expected",
    [("text", "text"), ("ünï", "ünï"), (b"raw bytes", "raw bytes"), (bytearray(b"ba"), "ba")],
)
def test_results_become_text(make, returned, expected):
    tool = make("t", result=returned)
    result = compile_tools(tool).run(v.RunConfig(thread_id="t", input=asking(("t", {}))))
    assert replies(result) == [expected]


@pytest.mark.parametrize("make", [RecordingTool, RecordingAsyncTool])
@pytest.mark.parametrize("returned", [None, 42, {"a": 1}])
def test_results_that_are_not_text_fail_the_run(make, returned):
    tool = make("t", result=returned)
    tool.result = returned
    tool.execute = lambda args: returned
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        compile_tools(tool).run(v.RunConfig(thread_id="t", input=asking(("t", {}))))


class _AsyncProvider(v.Provider):
    async def complete(self, params):
        raise AssertionError("never runs")

    def get_name(self):
        return "async"


class _AsyncTool(RecordingTool):
    async def execute(self, args):
        raise AssertionError("never runs")


class _AsyncPooledTool(RecordingAsyncTool):
    async def execute(self, args):
        raise AssertionError("never runs")


def _llm_run():
    engine = v.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append"}},
         "nodes": {"m": {"type": "llm_call"}},
         "edges": [{"from": "__start__", "to": "m"}, {"from": "m", "to": "__end__"}]},
        v.NodeContext(provider=_AsyncProvider(), model="m"))
    engine.run(v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))


def _tool_run(tool):
    return lambda: compile_tools(tool).run(v.RunConfig(thread_id="t", input=asking(("t", {}))))


@pytest.mark.parametrize(
    "run, says",
    [
        (_llm_run, r"<class 'coroutine'> to ChatCompletion: _AsyncProvider\.complete is an async "
                   r"def method.*Define it with def and return a vantorel_engine\.ChatCompletion"
                   r".*asyncio\.run"),
        (_tool_run(_AsyncTool("t")), r"<class 'coroutine'> to str: _AsyncTool\.execute is an "
                                     r"async def method.*vantorel_engine\.AsyncTool.*asyncio\.run"),
        (_tool_run(_AsyncPooledTool("t")), r"<class 'coroutine'> to str: _AsyncPooledTool\.execute "
                                           r"is an async def method"),
        (_tool_run(RecordingTool("t", result={"a": 1})),
         r"<class 'dict'> to str: RecordingTool\.execute must return the result text \(str or "
         r"bytes\); for structured data return json\.dumps"),
    ],
    ids=["async provider", "async tool", "async AsyncTool", "tool returning a dict"],
)
def test_callbacks_of_the_wrong_kind_say_what_to_write_instead(run, says):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type " + says):
            run()
        gc.collect()
    assert not [w for w in caught if "never awaited" in str(w.message)]


@pytest.mark.parametrize("make", [RecordingTool, RecordingAsyncTool])
def test_tool_exceptions_reach_the_caller_as_themselves(make):
    class Boom(Exception):
        pass

    tool = make("t")

    def explode(args):
        raise Boom("tool broke")

    tool.execute = explode
    with pytest.raises(Boom, match="tool broke"):
        compile_tools(tool).run(v.RunConfig(thread_id="t", input=asking(("t", {}))))


def test_a_retried_batch_runs_again_only_the_calls_that_failed():
    charge, flaky = RecordingTool("charge"), RecordingTool("flaky")
    failures = [ValueError("flaky once")]

    def flaky_once(args):
        if failures:
            raise failures.pop()
        return RecordingTool.execute(flaky, args)

    flaky.execute = flaky_once
    engine = compile_tools(charge, flaky)
    policy = v.RetryPolicy()
    policy.max_retries, policy.initial_delay_ms = 2, 1
    engine.set_node_retry_policy("tools", policy)
    result = engine.run(v.RunConfig(thread_id="t", input=asking(
        ("charge", {"cents": 500}), ("flaky", {"n": 1}), ("charge", {"cents": 7}))))
    assert charge.calls == [{"cents": 500}, {"cents": 7}] and flaky.calls == [{"n": 1}]
    assert replies(result) == ['{"cents": 500}', '{"n": 1}', '{"cents": 7}']


def test_a_tool_object_without_get_name_fails_compilation():
    class Nameless:
        def execute(self, args):
            return ""

    with pytest.raises(AttributeError, match="get_name"):
        compile_tools(Nameless())


def test_engine_releases_each_tool_exactly_once():
    plain, pooled = RecordingTool("a"), RecordingAsyncTool("b")
    before = (sys.getrefcount(plain), sys.getrefcount(pooled))
    engine = compile_tools(plain, pooled)
    assert sys.getrefcount(plain) > before[0]
    del engine
    gc.collect()
    assert (sys.getrefcount(plain), sys.getrefcount(pooled)) == before


POOL_PROBE = textwrap.dedent(
    """
    import asyncio, json, sys, threading
    import vantorel_engine as v
    sys.path.insert(0, sys.argv[1])
    from tooling import asking, compile_tools, reentrant

    expected = int(sys.argv[2])
    lock = threading.Lock()
    state = {"active": 0, "peak": 0, "entered": 0}
    everyone = threading.Condition(lock)

    class Probe(v.AsyncTool):
        name = "probe"
        def execute(self, args):
            with everyone:
                state["active"] += 1
                state["entered"] += 1
                state["peak"] = max(state["peak"], state["active"])
                everyone.notify_all()
                # Hold the thread until as many calls as the pool should allow have come in.
                everyone.wait_for(lambda: state["entered"] >= expected, timeout=10)
            with everyone:
                state["active"] -= 1
            return "ok"

    async def main():
        engine = compile_tools(Probe(), store=False, controller=reentrant("probe"))
        runs = [engine.run_async(v.RunConfig(thread_id=f"t{i}", input=asking(("probe", {}))))
                for i in range(expected + 3)]
        await asyncio.gather(*runs)

    asyncio.run(main())
    print(state["peak"])
    """
)


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "setting, threads",
    [(None, 32), ("", 32), ("abc", 32), ("0", 32), ("-3", 32), ("1025", 32),
     ("99999999999999999999", 32), ("0x10", 32), ("1", 1), ("8", 8), (" 16", 16), ("+4", 4),
     ("12threads", 12)],
)
def test_tool_thread_pool_size_comes_from_the_environment(setting, threads):
    env = dict(os.environ)
    env.pop("VANTOREL_TOOL_THREADS", None)
    if setting is not None:
        env["VANTOREL_TOOL_THREADS"] = setting
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", POOL_PROBE, here, str(threads)], env=env,
                         capture_output=True, text=True, timeout=100)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout.split()[-1]) == threads


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_calls_of_one_tool_serialize_unless_the_host_widens_the_policy():
    import asyncio

    def peak_with(controller):
        lock = threading.Lock()
        state = {"active": 0, "peak": 0}

        class Probe(v.AsyncTool):
            name = "probe"

            def execute(self, args):
                with lock:
                    state["active"] += 1
                    state["peak"] = max(state["peak"], state["active"])
                threading.Event().wait(0.05)
                with lock:
                    state["active"] -= 1
                return "ok"

        engine = compile_tools(Probe(), store=False, controller=controller)
        return engine, state

    default_engine, default_state = peak_with(None)
    wide_engine, wide_state = peak_with(reentrant("probe"))
    for engine in (default_engine, wide_engine):
        await asyncio.gather(*(engine.run_async(v.RunConfig(thread_id=f"t{i}",
                                                            input=asking(("probe", {}))))
                               for i in range(4)))
    assert default_state["peak"] == 1
    assert wide_state["peak"] > 1


def test_engine_tools_run_through_a_handle_that_drops_results_of_cancelled_runs():
    from vantorel_engine import _testing as testing

    plain = testing.EchoEngineTool("native")
    mixed = compile_tools(plain, RecordingTool("py"))
    result = mixed.run(v.RunConfig(thread_id="t", input=asking(("native", {"a": 1}),
                                                                ("py", {"b": 2}))))
    assert replies(result) == ['{"a":1}', '{"b": 2}']
    assert plain.calls == 1

    # The run is cancelled while the engine tool runs: the tool finishes, its result is dropped.
    token = v.CancelToken()
    cancelling = testing.EchoEngineTool("native", token)
    engine = compile_tools(cancelling)
    cfg = v.RunConfig(thread_id="c", input=asking(("native", {})))
    cfg.cancel_token = token
    with pytest.raises(RuntimeError, match="vantorel: run cancelled \u2014 after tool execution"):
        engine.run(cfg)
    assert cancelling.calls == 1


class ScriptedModel(v.Provider):
    """Asks once for the tool `echo`, recording the tool definitions it was offered."""

    def __init__(self):
        super().__init__()
        self.offered = []

    def complete(self, params):
        self.offered.append([(t.name, t.description) for t in params.tools])
        completion = v.ChatCompletion()
        completion.message = v.ChatMessage(role="assistant", content="")
        completion.message.tool_calls = [v.ToolCall("c1", "echo", '{"q": 1}')]
        return completion

    def get_name(self):
        return "scripted"


def agent(tool, model):
    return v.GraphEngine.compile({
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"llm": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "tools"},
                  {"from": "tools", "to": "__end__"}],
    }, v.NodeContext(provider=model, tools=[tool], model="m"))


def test_the_model_is_offered_the_tool_definition_and_its_call_runs():
    model, tool = ScriptedModel(), RecordingAsyncTool("echo")
    tool.description = "echoes"
    result = agent(tool, model).run(v.RunConfig(thread_id="t", input={"messages": [
        {"role": "user", "content": "hi"}]}))
    assert model.offered == [[("echo", "echoes")]]
    assert replies(result) == ['{"q": 1}'] and tool.calls == [{"q": 1}]


@pytest.mark.parametrize("definition", [{"name": "echo"}, None])
def test_a_definition_that_is_not_a_chat_tool_fails_the_run(definition):
    tool = RecordingTool("echo")
    tool.get_definition = lambda: definition
    with pytest.raises(RuntimeError, match="cast"):
        agent(tool, ScriptedModel()).run(v.RunConfig(thread_id="t", input={"messages": [
            {"role": "user", "content": "hi"}]}))
