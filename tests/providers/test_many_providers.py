"""Two thousand providers, each making one call at once: every call answers, all are in flight
together, and the process's threads stay few (providers share one event loop, not a loop and a
resolver thread each)."""

from __future__ import annotations

import asyncio
import threading

import pytest

import vantorel_engine as v

from latency_server import LatencyServer
from test_concurrent_calls import enough_descriptors  # noqa: F401 - autouse here too
from test_concurrent_calls import live_threads, one_call_graph, run_config, transport_provider

pytestmark = pytest.mark.timeout(300)

PROVIDERS = 2000


def engine_of(transport, url):
    return v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=transport_provider(transport, url), model="m"))


@pytest.mark.parametrize("transport", ["libcurl", "native"])
def test_two_thousand_providers_at_once_all_answer(transport):
    warm_server = LatencyServer(latency=0.0)
    server = LatencyServer(latency=0.0, hold_until=PROVIDERS)
    try:
        # Threads the process keeps for good (the asynchronous runtime, the shared loop) start first.
        warm = engine_of(transport, warm_server.url)

        async def warm_up():
            return await warm.run_async(run_config("warm", None))

        asyncio.run(warm_up())
        idle_threads = live_threads()

        engines = [engine_of(transport, server.url) for _ in range(PROVIDERS)]
        box = {}

        def count_threads_when_all_arrived():
            if server.all_arrived.wait(240):
                box["threads"] = live_threads()

        watcher = threading.Thread(target=count_threads_when_all_arrived)
        watcher.start()

        async def all_at_once():
            return await asyncio.gather(*[e.run_async(run_config(f"p{n}", None)) for n, e in enumerate(engines)],
                                        return_exceptions=True)

        outcomes = asyncio.run(all_at_once())
        watcher.join(250)
        wrong = [(n, o) for n, o in enumerate(outcomes)
                 if isinstance(o, BaseException) or o.output["messages"][-1]["content"] != f"re: p{n}"]
        assert len(wrong) == 0, wrong[:5]
        assert "threads" in box, f"only {server.peak} of {PROVIDERS} calls were ever in flight at once"
        assert box["threads"] < idle_threads + 16, (box["threads"], idle_threads)
    finally:
        server.close()
        warm_server.close()
