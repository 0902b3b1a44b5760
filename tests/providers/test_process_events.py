"""A built-in provider through the process's own events, on both transports, each case in a
child interpreter of its own (what is checked is how that child ends):

- the interpreter exits while 200 asynchronous runs are still reaching the provider: no crash,
  whatever the shared event loop is doing as OpenAI's state is torn down;
- after os.fork(), a provider used before the fork works in the child (a direct call on the event
  loop and a blocking one), as does multiprocessing's Pool.map under the 'fork' start method.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from latency_server import LatencyServer

pytestmark = pytest.mark.timeout(300)

TRANSPORTS = ["libcurl", "native"]

_COMMON = textwrap.dedent(
    """
    import asyncio, multiprocessing, os, sys, threading
    import vantorel_engine as v

    url, transport = sys.argv[1], sys.argv[2]

    def make_provider(**kwargs):
        if transport == "libcurl":
            return v.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True, **kwargs)
        return v.SchemaProvider("openai", api_key="k", base_url_override=url, allow_insecure_loopback=True, **kwargs)
    """
)

_EXIT_WITH_RUNS_IN_FLIGHT = """
    graph = {"channels": {"messages": {"reducer": "append"}}, "nodes": {"llm": {"type": "llm_call"}},
             "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}]}
    engine = v.GraphEngine.compile(graph, v.NodeContext(provider=make_provider(), model="m"))

    async def main():
        for n in range(200):
            config = v.RunConfig(thread_id=f"t{n}", input={"messages": [{"role": "user", "content": f"hang{n}"}]})
            asyncio.ensure_future(engine.run_async(config))
        # Exits race the calls at every step: still being started, connecting, or waiting for an
        # answer that never comes.
        await asyncio.sleep(float(sys.argv[3]))

    asyncio.run(main())
    print("exiting")
"""

_FORK_AFTER_CALLS = """
    model = make_provider(timeout_seconds=3)

    def ask(content):
        return model.complete([{"role": "user", "content": content}], model="m").message.content

    def ask_blocking(content):
        box = []
        worker = threading.Thread(target=lambda: box.append(ask(content)))
        worker.start()
        worker.join()
        return box[0] if box else None

    # Both of the provider's ways: a direct call from the main thread runs on the event loop,
    # one from another thread blocks that thread; each leaves a kept connection.
    assert ask("before") == "re: before"
    assert ask_blocking("before-blocking") == "re: before-blocking"

    pid = os.fork()
    if pid == 0:
        try:
            ok = ask("child") == "re: child" and ask_blocking("child-blocking") == "re: child-blocking"
        except BaseException as error:
            print("child failed:", error, flush=True)
            ok = False
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert ask("parent-after") == "re: parent-after"

    with multiprocessing.get_context("fork").Pool(2) as pool:
        answers = pool.map(ask, [f"pool{n}" for n in range(6)], chunksize=1)
    assert answers == [f"re: pool{n}" for n in range(6)], answers
    print("forked")
"""


def run_child(scenario, url, transport, *more):
    script = _COMMON + textwrap.dedent(scenario)
    try:
        return subprocess.run([sys.executable, "-c", script, url, transport, *map(str, more)], capture_output=True,
                              text=True, timeout=120)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child never ended: {expired.stdout!r} {expired.stderr!r}")


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_exit_with_runs_in_flight_never_crashes(transport):
    server = LatencyServer()
    # Repeated: the crash this guards against came in one exit of five to fifteen.
    try:
        with ThreadPoolExecutor(4) as pool:
            pauses = [n % 6 * 0.01 for n in range(30)]
            children = list(pool.map(lambda pause: run_child(_EXIT_WITH_RUNS_IN_FLIGHT, server.url, transport, pause),
                                     pauses))
    finally:
        server.close()
    for child in children:
        assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
        assert child.stdout.strip() == "exiting"


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_provider_used_before_fork_works_in_the_child(transport):
    server = LatencyServer(latency=0.01)
    try:
        child = run_child(_FORK_AFTER_CALLS, server.url, transport)
        assert child.returncode == 0, (child.stdout, child.stderr[-2000:])
        assert child.stdout.strip().endswith("forked")
    finally:
        server.close()

