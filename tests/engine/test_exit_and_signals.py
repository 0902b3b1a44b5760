"""Processes that exit with runs in flight, and Ctrl-C while a run waits on a slow call.

Each case runs in its own interpreter: what is checked is how that interpreter ends.
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

_COMMON = textwrap.dedent(
    """
    import asyncio, json, os, sys, threading, time
    import vantorel_engine as v

    inside = threading.Event()

    class Sleepy:
        def __init__(self, name, config): self.name = name
        def run(self, input):
            inside.set()
            for _ in range(50):
                time.sleep(0.02)
            return [v.ChannelWrite("log", self.name)]

    v.NodeFactory.register_type("sleepy", lambda n, c, x: Sleepy(n, c))

    def sleepy_engine(parallel=False):
        nodes = {"a": {"type": "sleepy"}, "b": {"type": "sleepy"}}
        if parallel:
            edges = [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                     {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}]
        else:
            edges = [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
                     {"from": "b", "to": "__end__"}]
        engine = v.GraphEngine.compile(
            {"channels": {"log": {"reducer": "append"}}, "nodes": nodes, "edges": edges},
            v.NodeContext())
        if parallel:
            engine.set_worker_count(2)
        return engine

    class Slow(v.AsyncTool):
        name = "slow"
        def __init__(self):
            super().__init__()
            self.release, self.finished = threading.Event(), False
        def execute(self, args):
            inside.set()
            self.release.wait(30)
            self.finished = True
            return "late"

    def tool_engine(tool):
        return v.GraphEngine.compile(
            {"channels": {"messages": {"reducer": "append"}},
             "nodes": {"t": {"type": "tool_dispatch"}},
             "edges": [{"from": "__start__", "to": "t"}, {"from": "t", "to": "__end__"}]},
            v.NodeContext(tools=[tool]))

    def asking_for_the_tool():
        call = {"id": "c", "name": "slow", "arguments": "{}"}
        return {"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}]}

    def in_daemon_threads(target, count=3):
        for n in range(count):
            threading.Thread(target=target, args=(n,), daemon=True).start()
    """
)

_MCP_SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "mcp", "server.py")

_EXIT_SCENARIOS = {
    "daemon threads inside run": """
        engine = sleepy_engine()
        in_daemon_threads(lambda n: engine.run(v.RunConfig(thread_id=f"t{n}")))
        inside.wait(30)
    """,
    "daemon threads inside run with parallel branches": """
        engine = sleepy_engine(parallel=True)
        in_daemon_threads(lambda n: engine.run(v.RunConfig(thread_id=f"t{n}")))
        inside.wait(30)
    """,
    "daemon threads inside run_stream": """
        engine = sleepy_engine()
        in_daemon_threads(lambda n: engine.run_stream(v.RunConfig(thread_id=f"t{n}"),
                                                      lambda e: None))
        inside.wait(30)
    """,
    "daemon thread waiting on an async tool": """
        tool = Slow()
        engine = tool_engine(tool)
        in_daemon_threads(lambda n: engine.run(
            v.RunConfig(thread_id=f"t{n}", input=asking_for_the_tool())), count=1)
        inside.wait(30)
        threading.Timer(0.05, tool.release.set).start()
    """,
    "daemon threads inside MCP tool calls": """
        from vantorel_engine._vantorel import mcp
        client = mcp.MCPClient([sys.executable, %r, "stdio"])
        client.initialize()
        def call(n):
            while True:
                client.call_tool_result("echo", {"message": "hi"})
                inside.set()
        in_daemon_threads(call)
        inside.wait(30)
        time.sleep(0.05)
    """ % _MCP_SERVER,
    "asyncio.run returning with run_async pending": """
        async def main():
            engine = sleepy_engine()
            for n in range(3):
                engine.run_async(v.RunConfig(thread_id=f"t{n}"))
            await asyncio.get_running_loop().run_in_executor(None, inside.wait, 30)
        asyncio.run(main())
    """,
    "threads racing to make the first asynchronous run": """
        # The runtime behind every asynchronous run is built by whichever call comes first.
        class Quick:
            def __init__(self, name, config): self.name = name
            def run(self, input): return [v.ChannelWrite("log", self.name)]
        v.NodeFactory.register_type("quick", lambda n, c, x: Quick(n, c))
        engine = v.GraphEngine.compile(
            {"channels": {"log": {"reducer": "append"}}, "nodes": {"q": {"type": "quick"}},
             "edges": [{"from": "__start__", "to": "q"}, {"from": "q", "to": "__end__"}]},
            v.NodeContext())
        gate, outputs = threading.Barrier(8), []
        def start(n):
            async def main():
                gate.wait()
                outputs.append((await engine.run_async(v.RunConfig(thread_id=f"t{n}"))).output)
            asyncio.run(main())
        threads = [threading.Thread(target=start, args=(n,)) for n in range(8)]
        for thread in threads: thread.start()
        for thread in threads: thread.join()
        assert outputs == [{"log": ["q"]}] * 8, outputs
    """,
    "asyncio.run returning with an async tool in flight": """
        tool = Slow()
        async def main():
            engine = tool_engine(tool)
            engine.run_async(v.RunConfig(thread_id="t", input=asking_for_the_tool()))
            await asyncio.get_running_loop().run_in_executor(None, inside.wait, 30)
        asyncio.run(main())
        threading.Timer(0.05, tool.release.set).start()
    """,
    "stream callback raising KeyboardInterrupt under run_stream_async": """
        def callback(event):
            raise KeyboardInterrupt
        async def main():
            await sleepy_engine().run_stream_async(v.RunConfig(thread_id="t"), callback)
        try:
            asyncio.run(main())
        except KeyboardInterrupt:
            print("interrupted")
    """,
    "stream callback raising SystemExit under run_stream_async": """
        def callback(event):
            raise SystemExit(3)
        async def main():
            await sleepy_engine().run_stream_async(v.RunConfig(thread_id="t"), callback)
        asyncio.run(main())
    """,
}

_EXIT_CODES = {"stream callback raising SystemExit under run_stream_async": 3}


def _run(body):
    script = _COMMON + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=90)


@pytest.mark.parametrize("scenario", list(_EXIT_SCENARIOS))
def test_interpreter_exit_with_runs_in_flight_is_clean(scenario):
    # Several exits per scenario: the crashes depend on where each thread is at exit.
    for _ in range(3):
        out = _run(_EXIT_SCENARIOS[scenario])
        assert out.returncode == _EXIT_CODES.get(scenario, 0), out.stderr
        assert "FATAL" not in out.stderr and "Fatal Python error" not in out.stderr, out.stderr


_SLOW_SERVER = """
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    release, answered = threading.Event(), []

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args): pass
        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            print("ready", flush=True)
            release.wait(30)
            answered.append(1)
            body = json.dumps({"choices": [{"message": {"role": "assistant",
                                                        "content": "late"}}]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        def handle_error(self, request, client_address): pass

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    provider = v.OpenAIProvider(api_key="k", base_url=f"http://127.0.0.1:{server.server_port}",
                                allow_insecure_loopback=True)
    finished = lambda: bool(answered)
"""

_SIGINT_SCENARIOS = {
    "run waiting on a provider": """
        engine = v.GraphEngine.compile(
            {"channels": {"messages": {"reducer": "append"}},
             "nodes": {"m": {"type": "llm_call"}},
             "edges": [{"from": "__start__", "to": "m"}, {"from": "m", "to": "__end__"}]},
            v.NodeContext(provider=provider, model="m"))
        call = lambda: engine.run(v.RunConfig(
            thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
    """,
    "provider call": """
        params = v.CompletionParams()
        params.model = "m"
        params.messages = [v.ChatMessage(role="user", content="hi")]
        call = lambda: provider.complete(params)
    """,
    "run waiting on an async tool": """
        tool = Slow()
        release = tool.release
        engine = tool_engine(tool)
        finished = lambda: tool.finished
        inside_tool = threading.Thread(target=lambda: inside.wait(30) and print("ready", flush=True),
                                       daemon=True)
        inside_tool.start()
        call = lambda: engine.run(v.RunConfig(thread_id="t", input=asking_for_the_tool()))
    """,
}

_SIGINT_TAIL = """
    try:
        call()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", "after the call" if finished() else "before the call ended",
              flush=True)
    release.set()
"""


@pytest.mark.parametrize("scenario", list(_SIGINT_SCENARIOS))
def test_ctrl_c_interrupts_a_wait_on_a_slow_call(scenario, interrupt_when_ready):
    prelude = textwrap.dedent(_SLOW_SERVER) if "provider" in scenario else ""
    script = (_COMMON + prelude + textwrap.dedent(_SIGINT_SCENARIOS[scenario])
              + textwrap.dedent(_SIGINT_TAIL))
    # The slow call holds out for 30 s unless released; the answer must come before that.
    returncode, out, err = interrupt_when_ready(script)
    assert returncode == 0, err
    assert out.strip() == "interrupted before the call ended", err
    assert "FATAL" not in err


_STUCK = """
    class Stuck(v.AsyncTool):
        name = "slow"
        def execute(self, args):
            inside.set()
            threading.Event().wait(300)
            return "never seen"

    class StuckProvider(v.Provider):
        def complete(self, params):
            inside.set()
            threading.Event().wait(300)
            return v.ChatCompletion()
        def get_name(self):
            return "stuck"

    if "provider" in sys.argv[1]:
        engine = v.GraphEngine.compile(
            {"channels": {"messages": {"reducer": "append"}},
             "nodes": {"m": {"type": "llm_call"}},
             "edges": [{"from": "__start__", "to": "m"}, {"from": "m", "to": "__end__"}]},
            v.NodeContext(provider=StuckProvider(), model="m"))
        config = v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})
    else:
        engine = tool_engine(Stuck())
        config = v.RunConfig(thread_id="t", input=asking_for_the_tool())
    threading.Thread(target=lambda: inside.wait(30) and print("ready", flush=True),
                     daemon=True).start()

    async def main():
        await engine.run_async(config)
    try:
        if sys.argv[1].endswith("run_async"):
            asyncio.run(main())
        else:
            engine.run(config)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


@pytest.mark.parametrize("case", ["tool under run", "tool under run_async",
                                  "provider under run_async"])
def test_ctrl_c_ends_the_process_while_a_python_call_stays_blocked(case, interrupt_when_ready):
    # The call's thread never comes back while the process lives: neither the run nor the exit
    # may wait for it (the exit used to hold the process for seconds), and the thread left inside
    # Python must not crash the interpreter's end.
    returncode, out, err = interrupt_when_ready(_COMMON + textwrap.dedent(_STUCK), case, timeout=5)
    assert returncode == 0, err
    assert out.strip() == "interrupted", err
    assert "FATAL" not in err and "Fatal Python error" not in err, err
