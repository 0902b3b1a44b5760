"""A call its server never answers, over stdio, HTTP with a JSON body and HTTP with an event
stream: a cancelled run, Ctrl-C and a cancelled asyncio task each end it at once, well before the
request timeout; the server is told with notifications/cancelled; and the client goes on to the
next call. The same for a call to an A2A agent that never answers, also with no timeout set and
from a Python tool of a blocking run. A run's deadline ends a stuck tool call too, and a Python
tool's agent call ends with its run's cancel or deadline, the run saying which."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantorel_engine as v
from hostile_http_peer import HOLD, Peer, head
from vantorel_engine._vantorel import a2a, mcp

HERE = os.path.dirname(__file__)
RAW_SERVER = [sys.executable, os.path.join(HERE, "raw_stdio_server.py")]

# What never answers a call, per transport: the server's first tool, once listed, is stuck.
HOLDS = {"http-json": lambda message: [head(200, "application/json", 100), HOLD],
         "http-sse": lambda message: [head(), HOLD]}


class Stuck:
    """An MCP client whose server never answers tools/call, and what the server was told."""

    def __init__(self, transport, tmp_path):
        self.peer = None
        if transport == "stdio":
            self.log = tmp_path / "received"
            self.client = mcp.MCPClient([*RAW_SERVER, "--log", str(self.log)])
        else:
            self.peer = Peer()
            config = mcp.MCPClientConfig()
            config.request_timeout = 60.0
            self.client = mcp.MCPClient(self.peer.url, config)
            self.peer.scripts = [None, HOLDS[transport]]  # tools/list answered, the call held
        self.tools = self.client.get_tools()

    def cancelled(self):
        if self.peer:
            return [m["params"] for _, m in self.peer.seen("notifications/cancelled")]
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        return [m["params"] for m in map(json.loads, lines) if m.get("method") == "notifications/cancelled"]

    def close(self):
        del self.tools, self.client
        if self.peer:
            self.peer.close()


@pytest.fixture(params=["stdio", "http-json", "http-sse"])
def stuck(request, tmp_path):
    s = Stuck(request.param, tmp_path)
    yield s
    s.close()


def _eventually(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


class AsksFor(v.Provider):
    def __init__(self, tool):
        super().__init__()
        self.tool = tool

    def complete(self, params):
        reply = v.ChatCompletion()
        call = v.ToolCall(id="call-1", name=self.tool, arguments="{}")
        reply.message = v.ChatMessage(role="assistant", tool_calls=[call])
        return reply

    def get_name(self):
        return "asks"


AGENT = {
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "tools"}, {"from": "tools", "to": "__end__"}],
}


def _engine(tools):
    ctx = v.NodeContext(provider=AsksFor(tools[0].get_name()), tools=tools)
    return v.GraphEngine.compile(AGENT, ctx, v.InMemoryCheckpointStore())


def _config(thread):
    return v.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": "go"}]})


def test_a_cancelled_run_ends_its_stuck_tool_call(stuck):
    cfg = _config("cancel")
    cfg.cancel_token = v.CancelToken()
    threading.Timer(0.3, cfg.cancel_token.cancel).start()
    with pytest.raises(RuntimeError, match="run cancelled"):
        _engine(stuck.tools).run(cfg)
    assert _eventually(lambda: stuck.cancelled()), "the server was not told"
    assert "tools/call" in stuck.cancelled()[0]["reason"]


@pytest.mark.timeout(20)  # well inside the request timeouts (30 s on stdio, 60 s over HTTP)
def test_a_runs_deadline_ends_its_stuck_tool_call_as_timed_out(stuck):
    with pytest.raises(RuntimeError, match="run timed out — deadline passed"):
        _engine(stuck.tools).run(_config("deadline"), v.RunMetadata(1000))
    assert _eventually(lambda: stuck.cancelled()), "the server was not told"


def test_a_cancelled_asyncio_task_ends_its_stuck_tool_call(stuck):
    async def main():
        task = asyncio.ensure_future(_engine(stuck.tools).run_async(_config("task")))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(main())
    assert _eventually(lambda: stuck.cancelled()), "the server was not told"


# Ctrl-C in a child Python, on a call made on its main thread: directly, or by a Python tool of a
# blocking run.
INTERRUPTED = textwrap.dedent("""
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, sys.argv[1])
    import test_stuck_calls as t
    call = t.CALLS[sys.argv[2]](sys.argv[3])
    print("ready", flush=True)
    try:
        call()
        print("answered", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def _hold_forever():
    """A loopback listener that reads requests and never answers: an agent gone silent."""
    listener = socket.create_server(("127.0.0.1", 0))

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=lambda c=conn: [None for _ in iter(lambda: c.recv(65536), b"")],
                             daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return "http://127.0.0.1:%d" % listener.getsockname()[1]


def _mcp_call(transport):
    def make(tmp):
        import pathlib
        stuck = Stuck(transport, pathlib.Path(tmp))

        def call():
            try:
                stuck.client.call_tool(stuck.tools[0].get_name(), {})
            finally:
                assert _eventually(lambda: stuck.cancelled()), "the server was not told"
        return call
    return make


def _a2a_call(tmp):
    client = a2a.A2AClient(_hold_forever())
    client.set_timeout(0)  # waits without limit: only Ctrl-C ends it
    return lambda: client.send_message("hello")


class A2ATool:
    def __init__(self):
        self.client = a2a.A2AClient(_hold_forever())
        self.client.set_timeout(0)

    def get_definition(self):
        return v.ChatTool(name="ask_agent", description="asks", parameters={"type": "object"})

    def get_name(self):
        return "ask_agent"

    def execute(self, args):
        return self.client.send_message("hello").id


@pytest.mark.timeout(20)  # inside the agent call's own 30 s timeout
@pytest.mark.parametrize("stop", ["token", "deadline"])
def test_a_python_tools_agent_call_ends_with_its_run_and_the_run_says_why(stop):
    tool = A2ATool()
    tool.client.set_timeout(30)
    cfg, metadata = _config(stop), v.RunMetadata(1000)
    if stop == "token":
        cfg.cancel_token = v.CancelToken()
        threading.Timer(1.0, cfg.cancel_token.cancel).start()
        metadata = v.RunMetadata()
    ending = "run cancelled" if stop == "token" else "run timed out"
    with pytest.raises(RuntimeError, match=ending):
        _engine([tool]).run(cfg, metadata)


class AsyncA2ATool(v.AsyncTool):
    """The same call from the tool threads: the run abandons it at once, and the run's cancel
    reaches the call itself there too."""

    name = "ask_agent"

    def __init__(self):
        super().__init__()
        self.client = a2a.A2AClient(_hold_forever())
        self.client.set_timeout(30)
        self.ended = threading.Event()
        self.error = None

    def get_definition(self):
        return v.ChatTool(name="ask_agent", description="asks", parameters={"type": "object"})

    def execute(self, args):
        try:
            return self.client.send_message("hello").id
        except Exception as error:
            self.error = error
            raise
        finally:
            self.ended.set()


@pytest.mark.timeout(20)  # inside the agent call's own 30 s timeout
def test_an_async_tools_agent_call_on_a_tool_thread_ends_with_its_run():
    tool = AsyncA2ATool()
    cfg = _config("async-tool")
    cfg.cancel_token = v.CancelToken()
    threading.Timer(1.0, cfg.cancel_token.cancel).start()
    with pytest.raises(RuntimeError, match="run cancelled"):
        _engine([tool]).run(cfg)
    assert tool.ended.wait(15), "the call on the tool thread waited on"
    assert "cancelled" in str(tool.error), tool.error


class AsksAnAgent(v.Provider):
    """A Python provider that waits on an agent: an asynchronous run awaits it on a provider
    thread, where the run's cancel reaches the call too."""

    def __init__(self):
        super().__init__()
        self.client = a2a.A2AClient(_hold_forever())
        self.client.set_timeout(30)
        self.ended = threading.Event()
        self.error = None

    def complete(self, params):
        try:
            self.client.send_message("hello")
        except Exception as error:
            self.error = error
            raise
        finally:
            self.ended.set()

    def get_name(self):
        return "asks-an-agent"


@pytest.mark.timeout(20)  # inside the agent call's own 30 s timeout
def test_a_python_providers_agent_call_on_a_provider_thread_ends_with_its_run():
    provider = AsksAnAgent()
    engine = v.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append"}}, "nodes": {"model": {"type": "llm_call"}},
         "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}]},
        v.NodeContext(provider=provider))
    cfg = _config("provider")
    cfg.cancel_token = v.CancelToken()
    threading.Timer(1.0, cfg.cancel_token.cancel).start()

    async def run():
        await engine.run_async(cfg)
    with pytest.raises(RuntimeError, match="run cancelled"):
        asyncio.run(run())
    assert provider.ended.wait(15), "the call on the provider thread waited on"
    assert "cancelled" in str(provider.error), provider.error


def _a2a_in_a_run(tmp):
    engine = _engine([A2ATool()])
    return lambda: engine.run(_config("ctrl-c"))


CALLS = {"stdio": _mcp_call("stdio"), "http-json": _mcp_call("http-json"), "http-sse": _mcp_call("http-sse"),
         "a2a": _a2a_call, "a2a-tool-of-a-run": _a2a_in_a_run}


@pytest.mark.parametrize("kind", list(CALLS))
def test_ctrl_c_ends_a_stuck_call_at_once(kind, tmp_path):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, HERE, kind, str(tmp_path)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        # Well inside the 30 s timeouts: a call that waited for one would fail here.
        out, _ = child.communicate(timeout=20)
        assert out == "interrupted\n" and child.returncode == 0
    finally:
        child.kill()
        child.wait()
