"""Streams hand over their own events, stream callbacks that ask to stop, and engine settings
replaced while other threads run the engine."""

import subprocess
import sys
import textwrap
import threading

import pytest

import vantorel_engine as v

P = v.HookPhase


def chain(fn, *bodies, store=None):
    """A graph running `bodies` one after another, each writing through an appending channel."""
    names = [f"n{i}" for i in range(len(bodies))]
    edges = [{"from": a, "to": b} for a, b in zip(["__start__"] + names, names + ["__end__"])]
    definition = {
        "name": "chain",
        "channels": {"log": {"reducer": "append"}},
        "nodes": {name: fn(body) for name, body in zip(names, bodies)},
        "edges": edges,
    }
    return v.GraphEngine.compile(definition, v.NodeContext(), store)


def log(text):
    return [v.ChannelWrite("log", text)]


def hook_runtime(calls):
    data = v.HookDefinitionData()
    data.definition_id = "admitted"
    data.target_id = "count"
    data.phase = P.MessageAdmitted
    return v.create_hook_runtime([v.HookDefinition.create(data)],
                                 {"count": lambda *args: calls.append(1)})


def test_run_stream_hands_the_callback_a_copy_of_a_reused_event(fn):
    def emit(input):
        event = v.GraphEvent()
        event.type = v.GraphEvent.Type.LLM_TOKEN
        event.node_name = "n0"
        for token in ("t1", "t2"):
            event.data = token
            input.stream_cb(event)
        return log("done")

    seen = []
    engine = chain(fn, emit)
    engine.run_stream(v.RunConfig(thread_id="s", stream_mode=v.StreamMode.TOKENS), seen.append)
    tokens = [e for e in seen if e.type == v.GraphEvent.Type.LLM_TOKEN]
    assert [e.data for e in tokens] == ["t1", "t2"]
    assert tokens[0] is not tokens[1]


_STOPPING_CALLBACK = textwrap.dedent(
    """
    import vantorel_engine as v
    reached = []
    class Fn:
        def __init__(self, name, config): self.name = name
        def run(self, input):
            reached.append(self.name)
            return [v.ChannelWrite("log", self.name)]
    v.NodeFactory.register_type("fn", lambda n, c, x: Fn(n, c))
    engine = v.GraphEngine.compile(
        {{"channels": {{"log": {{"reducer": "append"}}}},
         "nodes": {{"a": {{"type": "fn"}}, "b": {{"type": "fn"}}}},
         "edges": [{{"from": "__start__", "to": "a"}}, {{"from": "a", "to": "b"}},
                   {{"from": "b", "to": "__end__"}}]}}, v.NodeContext())
    calls = []
    def callback(event):
        calls.append(event.type)
        raise {exception}
    try:
        engine.run_stream(v.RunConfig(thread_id="t", stream_mode=v.StreamMode.EVENTS), callback)
    except BaseException as error:
        print("raised", type(error).__name__, "calls", len(calls), "reached", reached)
    else:
        print("returned")
    """
)


@pytest.mark.parametrize("exception,name", [
    ("SystemExit(3)", "SystemExit"),
    ("KeyboardInterrupt()", "KeyboardInterrupt"),
])
def test_a_stream_callback_asking_to_exit_stops_the_run_and_raises_after_it(exception, name):
    script = _STOPPING_CALLBACK.format(exception=exception)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    # The first event stops the run: the callback is not called again and node b never runs.
    assert out.stdout.strip() == f"raised {name} calls 1 reached ['a']", out.stderr


def test_ordinary_callback_errors_are_still_reported_and_swallowed(fn, capfd):
    engine = chain(fn, lambda i: log("a"), lambda i: log("b"))

    def callback(event):
        raise ValueError("callback broke")

    result = engine.run_stream(v.RunConfig(thread_id="t", stream_mode=v.StreamMode.EVENTS),
                               callback)
    assert result.output["log"] == ["a", "b"]
    assert capfd.readouterr().err.count("ValueError: callback broke") == 4


@pytest.mark.timeout(120)
def test_settings_replaced_while_other_threads_run_the_engine():
    calls = []
    runtimes = [hook_runtime(calls), hook_runtime(calls), None]
    # Built-in nodes only: the runs need the GIL for nothing but the hook callbacks.
    engine = v.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append"}},
         "nodes": {"n0": {"type": "tool_dispatch"}, "n1": {"type": "tool_dispatch"}},
         "edges": [{"from": "__start__", "to": "n0"}, {"from": "n0", "to": "n1"},
                   {"from": "n1", "to": "__end__"}]}, v.NodeContext())
    engine.set_hook_runtime(runtimes[0])
    done = threading.Event()
    failures = []

    def runner(n):
        try:
            for k in range(5000):
                if done.is_set():
                    return
                engine.run(v.RunConfig(thread_id=f"t{n}-{k}"))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=runner, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for k in range(3000):
        engine.set_hook_runtime(runtimes[k % 3])
        engine.set_tool_gate(None if k % 2 else (lambda call, gctx: v.ToolDecision.allow()))
        engine.set_tool_execution_controller(None if k % 2 else v.ToolExecutionController())
        engine.set_store(None if k % 2 else v.InMemoryStore())
        engine.set_checkpoint_store(v.InMemoryCheckpointStore() if k % 2 else None)
        engine.set_retry_policy(v.RetryPolicy())
        engine.set_node_retry_policy(f"n{k % 2}", v.RetryPolicy())
        engine.set_node_cache_enabled(f"n{k % 2}", bool(k % 2))
    done.set()
    for thread in threads:
        thread.join()
    assert failures == []
    assert calls  # the hooks of the runtimes installed meanwhile fired
