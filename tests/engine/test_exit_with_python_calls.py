"""Interpreter exit, and Ctrl-C, while asynchronous runs are inside Python: a burst of model or
tool calls still in flight, or one node, plain tool or checkpoint store blocked for minutes.

Each case runs in its own interpreter: what is checked is how that interpreter ends.
"""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(300)

_PRELUDE = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    import vantorel_engine as v

    def answer(text):
        completion = v.ChatCompletion()
        completion.message = v.ChatMessage(role="assistant", content=text)
        return completion

    ask = {"messages": [{"role": "user", "content": "hi"}]}
    call = {"id": "c", "name": "tool", "arguments": "{}"}
    asking_for_the_tool = {"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}]}

    def one_node(kind, channels, context):
        return v.GraphEngine.compile(
            {"channels": channels, "nodes": {"n": {"type": kind}},
             "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]},
            context)

    model_engine = lambda provider: one_node(
        "llm_call", {"messages": {"reducer": "append"}}, v.NodeContext(provider=provider, model="m"))
    tool_engine = lambda tool: one_node(
        "tool_dispatch", {"messages": {"reducer": "append"}}, v.NodeContext(tools=[tool]))
    """
)

# Runs return to asyncio.run while most of a burst of calls is still queued or running: the
# exit meets the calls wherever they are.
_BURST = textwrap.dedent(
    """
    class Quick(v.Provider):
        def complete(self, params):
            time.sleep(0.001)
            return answer("ok")
        def get_name(self):
            return "quick"

    class QuickTool(v.AsyncTool):
        name = "tool"
        def execute(self, args):
            time.sleep(0.001)
            return "ok"

    if sys.argv[1] == "provider":
        engine, config = model_engine(Quick()), ask
    else:
        engine, config = tool_engine(QuickTool()), asking_for_the_tool

    async def main():
        runs = [engine.run_async(v.RunConfig(thread_id=f"t{n}", input=config)) for n in range(200)]
        await asyncio.wait(runs, return_when=asyncio.FIRST_COMPLETED)

    asyncio.run(main())
    """
)


@pytest.mark.parametrize("calls", ["provider", "async tool"])
def test_exit_with_a_burst_of_python_calls_in_flight_is_clean(calls):
    # The crash came in about one exit of three, depending on where each thread was.
    for _ in range(15):
        out = subprocess.run([sys.executable, "-c", _PRELUDE + _BURST, calls],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert "Fatal Python error" not in out.stderr and "terminate" not in out.stderr, out.stderr


# One call that stays blocked in Python: the exit and Ctrl-C must not wait for it.
_BLOCKED = textwrap.dedent(
    """
    inside = threading.Event()

    def block():
        print("ready", flush=True)
        inside.set()
        time.sleep(300)

    class Stuck:
        def __init__(self, name): self.name = name
        def get_name(self): return self.name
        def run(self, input): block()

    class Quiet(Stuck):
        def run(self, input): return None

    class StuckTool:
        def get_name(self): return "tool"
        def get_definition(self): return v.ChatTool("tool", "", {"type": "object"})
        def execute(self, args): block()

    class StuckStore(v.CheckpointStore):
        def save(self, checkpoint): block()
        def load_latest(self, thread_id): return None
        def load_by_id(self, checkpoint_id): return None
        def list(self, thread_id, limit): return []
        def delete_thread(self, thread_id): pass

    v.NodeFactory.register_type("stuck", lambda name, config, ctx: Stuck(name))
    v.NodeFactory.register_type("quiet", lambda name, config, ctx: Quiet(name))
    blocked, how = sys.argv[1:]
    config = v.RunConfig(thread_id="t")
    if blocked == "node":
        engine = one_node("stuck", {}, v.NodeContext())
    elif blocked == "plain tool":
        engine, config.input = tool_engine(StuckTool()), asking_for_the_tool
    else:
        engine = one_node("quiet", {}, v.NodeContext())
        engine.set_checkpoint_store(StuckStore())

    async def main():
        run = engine.run_async(config)
        if how == "exit":
            await asyncio.get_running_loop().run_in_executor(None, inside.wait)
        else:
            await run
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


@pytest.mark.parametrize("blocked", ["node", "plain tool", "store save"])
@pytest.mark.parametrize("how", ["exit", "ctrl-c"])
def test_a_python_call_blocked_in_an_async_run_holds_neither_exit_nor_ctrl_c(
        blocked, how, end_after_ready, interrupt_when_ready):
    # The exit used to wait 10 s for the blocked call; the bound catches that, not a slow
    # machine, which has the whole bound for an interpreter's end.
    run = end_after_ready if how == "exit" else interrupt_when_ready
    returncode, out, err = run(_PRELUDE + _BLOCKED, blocked, how, timeout=8)
    assert returncode == 0, err
    assert out.split() == ([] if how == "exit" else ["interrupted"]), (out, err)
    assert "Fatal Python error" not in err, err
