"""Interpreter exit, and Ctrl-C, while asynchronous runs are inside Python: a burst of model or
tool calls still in flight, one node, plain tool or checkpoint store blocked for minutes, or
sys.exit() from a node, tool or provider while model calls over HTTP are in flight, and a
streamed call with a Python chunk callback as the program's last act.

Each case runs in its own interpreter: what is checked is how that interpreter ends.
"""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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

    class Nests(Stuck):
        # Waits on a run of its own whose node blocks, on the thread lent to that run.
        def run(self, input):
            async def inner():
                await one_node("stuck", {}, v.NodeContext()).run_async(v.RunConfig(thread_id="i"))
            asyncio.run(inner())

    v.NodeFactory.register_type("stuck", lambda name, config, ctx: Stuck(name))
    v.NodeFactory.register_type("quiet", lambda name, config, ctx: Quiet(name))
    v.NodeFactory.register_type("nests", lambda name, config, ctx: Nests(name))
    blocked, how = sys.argv[1:]
    config = v.RunConfig(thread_id="t")
    if blocked == "node":
        engine = one_node("stuck", {}, v.NodeContext())
    elif blocked == "nested run's node":
        engine = one_node("nests", {}, v.NodeContext())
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


@pytest.mark.parametrize("blocked", ["node", "nested run's node", "plain tool", "store save"])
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


# sys.exit(3) from Python code of one asynchronous run while 40 others wait on HTTP answers that
# the server holds back: the process ends with code 3, whatever its threads are doing.
_EXIT_FROM_PYTHON = textwrap.dedent(
    """
    url, transport, where = sys.argv[1:4]
    if transport == "libcurl":
        http = v.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True)
    else:
        http = v.SchemaProvider("openai", api_key="k", base_url_override=url,
                                allow_insecure_loopback=True)
    waiting = model_engine(http)

    def leave():
        time.sleep(0.01)
        sys.exit(3)

    class Leaves:
        def __init__(self, name): self.name = name
        def get_name(self): return self.name
        def run(self, input): leave()

    class LeavesTool(v.AsyncTool):
        name = "tool"
        def execute(self, args): leave()

    class LeavesProvider(v.Provider):
        def complete(self, params): leave()
        def get_name(self): return "leaves"

    class Nests(Leaves):
        # The exit comes from a run this node starts and waits on.
        def run(self, input):
            async def inner():
                await leaves.run_async(v.RunConfig(thread_id="inner"))
            asyncio.run(inner())

    v.NodeFactory.register_type("leaves", lambda name, config, ctx: Leaves(name))
    v.NodeFactory.register_type("nests", lambda name, config, ctx: Nests(name))
    leaves = one_node("leaves", {}, v.NodeContext())
    leaving, config = leaves, None
    if where == "async tool":
        leaving, config = tool_engine(LeavesTool()), asking_for_the_tool
    elif where == "provider":
        leaving, config = model_engine(LeavesProvider()), ask
    elif where == "nested run":
        leaving = one_node("nests", {}, v.NodeContext())

    async def main():
        for n in range(40):
            asyncio.ensure_future(waiting.run_async(v.RunConfig(thread_id=f"t{n}", input=ask)))
        await asyncio.sleep(0.01)
        await leaving.run_async(v.RunConfig(thread_id="leaves", input=config))

    asyncio.run(main())
    """
)


class _HeldAnswers(BaseHTTPRequestHandler):
    """Answers every chat completion after half a second."""

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        time.sleep(0.5)
        body = json.dumps({"choices": [{"message": {"role": "assistant", "content": "late"},
                                        "finish_reason": "stop"}]}).encode()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the client has exited

    def log_message(self, *args):
        pass


def _serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def _exits(script, url, variants, repeats):
    """Runs `script` once per variant, `repeats` times over, children side by side: each exit's
    (variant, code, stderr's tail)."""
    def exit_once(variant):
        out = subprocess.run([sys.executable, "-c", _PRELUDE + script, url, *variant],
                             capture_output=True, text=True, timeout=60)
        return variant, out.returncode, out.stderr[-2000:]

    with ThreadPoolExecutor(max(2, os.cpu_count() or 2)) as pool:
        return list(pool.map(exit_once, variants * repeats))


@pytest.fixture
def held_answers():
    yield from _serve(_HeldAnswers)


def test_sys_exit_from_python_with_http_calls_in_flight_keeps_its_code(held_answers):
    # The abort came in about one exit of 700. VANTOREL_EXIT_REPEATS raises the count of exits
    # per variant for a longer hunt.
    repeats = int(os.environ.get("VANTOREL_EXIT_REPEATS", "80"))
    variants = [(transport, where) for transport in ("native", "libcurl")
                for where in ("node", "async tool", "provider", "nested run")]
    ends = _exits(_EXIT_FROM_PYTHON, held_answers, variants, repeats)
    failed = [end for end in ends if end[1] != 3 or "Fatal Python error" in end[2]]
    assert not failed, (len(failed), failed[:3])


# A program whose last act is a streamed call with a Python chunk callback: the network thread
# may let go of the call (and so of the callback) only after the call has returned, while the
# interpreter exits. A raising callback leaves a Python error behind in the same way.
_LAST_ACT_STREAMED = textwrap.dedent(
    """
    url, transport, callback = sys.argv[1:4]
    if transport == "libcurl":
        http = v.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True)
    else:
        http = v.SchemaProvider("openai", api_key="k", base_url_override=url,
                                allow_insecure_loopback=True)
    chunks = []

    def on_chunk(text):
        chunks.append(text)
        if callback == "raising":
            raise ValueError("no more")

    params = v.CompletionParams(messages=[v.ChatMessage(role="user", content="hi")], model="m")
    try:
        http.complete_stream(params, on_chunk)
    except ValueError as error:
        assert str(error) == "no more", error
    assert chunks[0] == "stream", chunks
    """
)


class _StreamedAnswers(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        events = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": text}}]}
                  for text in ("stream", "ed")]
        events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
        body = "".join(f"data: {json.dumps(e)}\n\n" for e in events) + "data: [DONE]\n\n"
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body.encode())
        except OSError:
            pass  # the client has exited

    def log_message(self, *args):
        pass


@pytest.fixture
def streamed_answers():
    yield from _serve(_StreamedAnswers)


def test_a_streamed_call_as_the_last_act_exits_cleanly_on_both_transports(streamed_answers):
    # The abort came in about one exit of ten through libcurl and one of twenty through the own
    # client. VANTOREL_EXIT_REPEATS raises the count of exits per variant for a longer hunt.
    repeats = int(os.environ.get("VANTOREL_EXIT_REPEATS", "40"))
    variants = [(transport, callback) for transport in ("native", "libcurl")
                for callback in ("collecting", "raising")]
    ends = _exits(_LAST_ACT_STREAMED, streamed_answers, variants, repeats)
    failed = [end for end in ends if end[1] != 0 or end[2]]
    assert not failed, (len(failed), failed[:3])
