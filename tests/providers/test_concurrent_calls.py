"""A thousand model calls at once through the built-in provider: all in flight together, each
answered once with its own answer or its own error, and nothing left open afterwards."""

from __future__ import annotations

import asyncio
import gc
import os
import resource
import threading
import time

import pytest

import vantorel_engine as v

from latency_server import LatencyServer

pytestmark = pytest.mark.timeout(180)

CALLS = 1000
CANCELLED = 40  # cancelled once every call is in flight
TIMING_OUT = 40  # through a provider with a three-second timeout; never answered
ANSWERED = CALLS - CANCELLED - TIMING_OUT


@pytest.fixture(autouse=True)
def enough_descriptors():
    # Both ends of a thousand loopback connections live in this process.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    if wanted < 4 * CALLS:
        pytest.skip(f"needs {4 * CALLS} file descriptors, the limit is {hard}")
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def live_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def settle(count, idle: int) -> int:
    """The count once it is back at `idle`, or what it still is after a grace period (closing
    sockets and joining threads finish just after the calls return)."""
    for _ in range(200):
        now = count()
        if now <= idle:
            return now
        gc.collect()
        time.sleep(0.05)
    return count()


def one_call_graph():
    return {
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"llm": {"type": "llm_call"}},
        "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}],
    }


def engines(url):
    answering = v.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True, timeout_seconds=60)
    slow = v.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True, timeout_seconds=3)
    # The wrapper's asynchronous form stands between the engine and the provider.
    answering = v.RateLimitedProvider(answering, max_retries=0)
    return (v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=answering, model="m")),
            v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=slow, model="m")))


def plan():
    """(content, which engine, cancel token or None) for every call, kinds interleaved."""
    calls = []
    for n in range(CALLS):
        if n % 25 == 1 and sum(1 for c in calls if c[2]) < CANCELLED:
            calls.append((f"hang-cancel-{n}", 0, v.CancelToken()))
        elif n % 25 == 2 and sum(1 for c in calls if c[1] == 1) < TIMING_OUT:
            calls.append((f"hang-timeout-{n}", 1, None))
        else:
            calls.append((f"q{n}", 0, None))
    assert sum(1 for c in calls if c[2]) == CANCELLED and sum(1 for c in calls if c[1] == 1) == TIMING_OUT
    return calls


def run_config(content, token):
    config = v.RunConfig(thread_id=content, input={"messages": [{"role": "user", "content": content}]})
    if token is not None:
        config.cancel_token = token
    return config


def check_outcomes(server, calls, outcomes):
    assert len(outcomes) == CALLS
    for (content, _, token), outcome in zip(calls, outcomes):
        if content.startswith("q"):
            assert not isinstance(outcome, BaseException), (content, outcome)
            assert outcome.output["messages"][-1]["content"] == "re: " + content
        elif token is not None:
            assert isinstance(outcome, BaseException) and "cancelled" in str(outcome), (content, outcome)
        else:
            assert isinstance(outcome, RuntimeError) and "timed out after 3 s" in str(outcome), (content, outcome)
    # Every call reached the server exactly once, and every abandoned one was hung up on.
    assert sorted(server.seen) == sorted(c[0] for c in calls)
    assert set(server.seen.values()) == {1}
    hung = {c[0] for c in calls if c[0].startswith("hang")}
    for _ in range(100):
        if server.hung_up == hung:
            break
        time.sleep(0.05)
    assert server.hung_up == hung


def cancel_when_all_in_flight(server, calls, box):
    if not server.all_arrived.wait(120):
        box["error"] = f"only {server.peak} of {CALLS} requests were ever in flight at once"
    box["threads"] = live_threads()
    for _, _, token in calls:
        if token is not None:
            token.cancel()


@pytest.mark.parametrize("how", ["run_async", "threads"])
def test_a_thousand_calls_in_flight_each_end_once(how):
    # Every answer is held until all calls are in flight, so a client that keeps fewer waiting
    # fails here instead of being merely slow.
    server = LatencyServer(latency=0.05)
    try:
        # Threads the engine keeps for good (its asynchronous runtime) are started first.
        warm_main, warm_slow = engines(server.url)

        async def warm():
            return await warm_main.run_async(run_config("warm", None))

        asyncio.run(warm())
        warm_slow.run(run_config("warm", None))
        del warm_main, warm_slow
        gc.collect()
        server.seen.clear()
        server.arrived = 0
        server.hold_until = CALLS
        idle_threads = live_threads()
        idle_fds = open_descriptors()

        calls = plan()
        main, slow = engines(server.url)
        box = {}
        watcher = threading.Thread(target=cancel_when_all_in_flight, args=(server, calls, box))
        watcher.start()
        if how == "run_async":
            async def all_runs():
                return await asyncio.gather(
                    *[(slow if which else main).run_async(run_config(content, token))
                      for content, which, token in calls],
                    return_exceptions=True)

            outcomes = asyncio.run(all_runs())
        else:
            outcomes = [None] * CALLS

            def one(i, content, which, token):
                try:
                    outcomes[i] = (slow if which else main).run(run_config(content, token))
                except Exception as error:  # noqa: BLE001 - each call's own error is the result
                    outcomes[i] = error

            previous = threading.stack_size(256 * 1024)
            try:
                workers = [threading.Thread(target=one, args=(i, *call)) for i, call in enumerate(calls)]
            finally:
                threading.stack_size(previous)
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(120)
        watcher.join(130)
        assert "error" not in box, box["error"]
        assert server.peak >= CALLS - TIMING_OUT
        if how == "run_async":
            # No thread per call: the calls in flight share the providers' event loops.
            assert box["threads"] < idle_threads + 16, box["threads"]
        check_outcomes(server, calls, outcomes)

        del main, slow, outcomes
        assert settle(live_threads, idle_threads) <= idle_threads
        assert settle(open_descriptors, idle_fds) <= idle_fds
    finally:
        server.close()


def transport_provider(transport, url, **kwargs):
    if transport == "libcurl":
        return v.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True, **kwargs)
    return v.SchemaProvider("openai", api_key="k", base_url_override=url, allow_insecure_loopback=True, **kwargs)


@pytest.mark.parametrize("transport", ["libcurl", "native"])
def test_concurrent_streams_each_reach_their_own_run(transport):
    calls = 200
    server = LatencyServer(latency=0.05, hold_until=calls)
    try:
        engine = v.GraphEngine.compile(
            one_call_graph(), v.NodeContext(provider=transport_provider(transport, server.url), model="m"))

        async def one(n):
            tokens = []

            def on_event(event):
                if event.type == v.GraphEvent.Type.LLM_TOKEN:
                    tokens.append(event.data["token"])

            config = run_config(f"q{n}", None)
            config.stream_mode = v.StreamMode.TOKENS
            result = await engine.run_stream_async(config, on_event)
            return "".join(tokens), result.output["messages"][-1]["content"]

        async def all_runs():
            return await asyncio.gather(*[one(n) for n in range(calls)])

        outcomes = asyncio.run(all_runs())
        assert server.all_arrived.is_set()
        assert outcomes == [(f"re: q{n}", f"re: q{n}") for n in range(calls)]
    finally:
        server.close()


def test_kept_connections_are_shared_by_racing_threads_and_the_event_loop():
    # Blocking calls from 16 threads and two rounds of 100 calls on the event loop, all at once,
    # on one provider of the engine's own client: each gets its own answer, and no more
    # connections are opened than were ever in use at once, but for those a round had beyond the
    # idle ones kept for the next.
    threads, per_thread, gathered = 16, 20, 100
    server = LatencyServer(latency=0.01)
    try:
        idle_fds = open_descriptors()
        model = transport_provider("native", server.url)
        engine = v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=model, model="m"))
        wrong = []

        def blocking(t):
            for i in range(per_thread):
                content = f"t{t}-{i}"
                answer = model.complete(v.CompletionParams(messages=[v.ChatMessage(role="user", content=content)]))
                if answer.message.content != "re: " + content:
                    wrong.append((content, answer.message.content))

        async def rounds():
            for r in range(2):
                results = await asyncio.gather(
                    *[engine.run_async(run_config(f"a{r}-{n}", None)) for n in range(gathered)])
                wrong.extend((n, x.output["messages"][-1]["content"]) for n, x in enumerate(results)
                             if x.output["messages"][-1]["content"] != f"re: a{r}-{n}")

        workers = [threading.Thread(target=blocking, args=(t,)) for t in range(threads)]
        for worker in workers:
            worker.start()
        asyncio.run(rounds())
        for worker in workers:
            worker.join(60)
        assert wrong == []
        assert len(server.seen) == threads * per_thread + 2 * gathered
        assert set(server.seen.values()) == {1}
        # 32 of a round's connections are kept for the next round; the rest close as their calls end.
        assert server.connections <= threads + gathered + (gathered - 32)
        del model, engine
        assert settle(open_descriptors, idle_fds) <= idle_fds
    finally:
        server.close()


@pytest.mark.parametrize("transport", ["libcurl", "native"])
def test_max_concurrent_requests_caps_the_calls_in_flight(transport):
    server = LatencyServer(latency=0.05)
    try:
        capped = v.GraphEngine.compile(one_call_graph(), v.NodeContext(
            provider=transport_provider(transport, server.url, max_concurrent_requests=3), model="m"))
        single = transport_provider(transport, server.url, max_concurrent_requests=1)
        stuck = v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=single, model="m"))
        token = v.CancelToken()

        async def scenario():
            answered = await asyncio.gather(*[capped.run_async(run_config(f"q{n}", None)) for n in range(12)])
            peak = server.peak
            # The only slot is held by a call that is never answered, so the next call waits for
            # it until its own timeout ends the wait; then the held call is cancelled.
            held = stuck.run_async(run_config("hang-held", token))
            while "hang-held" not in server.seen:
                await asyncio.sleep(0.01)
            with pytest.raises(RuntimeError) as waited:
                single.complete(v.CompletionParams(messages=[v.ChatMessage(role="user", content="never-sent")],
                                                   timeout_seconds=1))
            token.cancel()
            with pytest.raises(RuntimeError, match="cancelled"):
                await held
            return answered, peak, str(waited.value)

        answered, peak, waited = asyncio.run(scenario())
        assert [r.output["messages"][-1]["content"] for r in answered] == [f"re: q{n}" for n in range(12)]
        assert peak == 3
        assert "timed out after 1 s (timeout_seconds): all 1 max_concurrent_requests were in flight" in waited
        assert "never-sent" not in server.seen
    finally:
        server.close()


def test_max_concurrent_requests_must_be_a_count():
    with pytest.raises(TypeError):
        v.OpenAIProvider(max_concurrent_requests=-1)
