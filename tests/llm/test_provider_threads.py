"""A Python provider awaited by asynchronous runs and by engine workers: its calls run on
provider threads of their own, overlap up to the configured number, and each ends exactly once,
cancelled or not."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

# Each round fills every provider thread with calls held inside the provider, queues asyncio runs
# and thread runs (fanned out over engine workers) behind them, cancels some queued runs and some
# held calls, then lets everything go.
_RACE = textwrap.dedent(
    """
    import asyncio, collections, os, threading, time
    import vantorel_engine as v

    LIMIT = int(os.environ["VANTOREL_PROVIDER_THREADS"])
    HELD, QUEUED, THREADS = LIMIT, 40, 8

    class Round:
        def __init__(self):
            self.lock = threading.Lock()
            self.active = self.peak = 0
            self.seen = collections.Counter()
            self.full = threading.Event()
            self.release = threading.Event()

    current = Round()

    class Sleepy(v.Provider):
        def complete(self, params):
            now, text = current, params.messages[-1].content
            with now.lock:
                now.seen[text] += 1
                now.active += 1
                now.peak = max(now.peak, now.active)
                if now.active == LIMIT:
                    now.full.set()
            if text.startswith("held"):
                now.release.wait(30)
            else:
                time.sleep(0.002)  # lets go of the GIL, as a client waiting on the network does
            with now.lock:
                now.active -= 1
            answer = v.ChatCompletion()
            answer.message = v.ChatMessage(role="assistant", content="re: " + text)
            return answer

        def get_name(self):
            return "sleepy"

    provider = Sleepy()
    ask = lambda text: {"messages": [{"role": "user", "content": text}]}
    one_call = v.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append"}},
         "nodes": {"m": {"type": "llm_call"}},
         "edges": [{"from": "__start__", "to": "m"}, {"from": "m", "to": "__end__"}]},
        v.NodeContext(provider=provider, model="m"))
    fanned = v.GraphEngine.compile(
        {"nodes": {n: {"type": "llm_call", "config": {"output_channel": "out_" + n}}
                   for n in "ab"},
         "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                   {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}]},
        v.NodeContext(provider=provider, model="m"))
    fanned.set_worker_count(2)

    def answer(result):
        return result.output["messages"][-1]["content"]

    async def until(condition):
        for _ in range(30000):
            if condition():
                return
            await asyncio.sleep(0.001)
        raise AssertionError("gave up waiting")

    def os_threads():
        return len(os.listdir("/proc/self/task"))

    async def one_round(number):
        global current
        current = now = Round()
        held = [one_call.run_async(v.RunConfig(thread_id=f"h{number}-{n}", input=ask(f"held{n}")))
                for n in range(HELD)]
        # Had the calls taken turns on one thread, the first would hold all others back.
        assert await asyncio.get_running_loop().run_in_executor(None, now.full.wait, 30), now.peak
        queued = [one_call.run_async(v.RunConfig(thread_id=f"q{number}-{n}", input=ask(f"q{n}")))
                  for n in range(QUEUED)]
        outcomes, tokens = {}, {n: v.CancelToken() for n in range(0, THREADS, 4)}

        def in_thread(n):
            config = v.RunConfig(thread_id=f"t{number}-{n}", input=ask(f"t{n}"))
            if n in tokens:
                config.cancel_token = tokens[n]
            try:
                result = fanned.run(config)
                outcomes[n] = (result.output["out_a"]["content"], result.output["out_b"]["content"])
            except RuntimeError as error:
                outcomes[n] = str(error)

        threads = [threading.Thread(target=in_thread, args=(n,)) for n in range(THREADS)]
        for thread in threads:
            thread.start()
        await asyncio.sleep(0.05)
        for n in range(0, QUEUED, 3):
            queued[n].cancel()
        for n in (0, 1):
            held[n].cancel()
        for token in tokens.values():
            token.cancel()
        # A queued call whose run is cancelled gives its run back at once.
        await until(lambda: all(n in outcomes for n in tokens))
        assert not now.release.is_set() and now.active == LIMIT
        now.release.set()
        held_results = await asyncio.gather(*held, return_exceptions=True)
        queued_results = await asyncio.gather(*queued, return_exceptions=True)
        for thread in threads:
            thread.join(30)
        await until(lambda: now.active == 0)

        assert all(isinstance(r, asyncio.CancelledError) for r in held_results[:2])
        assert [answer(r) for r in held_results[2:]] == [f"re: held{n}" for n in range(2, HELD)]
        for n, result in enumerate(queued_results):
            if n % 3 == 0:
                assert isinstance(result, asyncio.CancelledError), result
            else:
                assert answer(result) == f"re: q{n}", result
        for n in range(THREADS):
            if n in tokens:
                assert "cancel" in outcomes[n], outcomes[n]
            else:
                assert outcomes[n] == (f"re: t{n}", f"re: t{n}"), outcomes[n]
        expected = collections.Counter({f"held{n}": 1 for n in range(HELD)})
        expected.update({f"q{n}": 1 for n in range(QUEUED) if n % 3})
        expected.update({f"t{n}": 2 for n in range(THREADS) if n not in tokens})
        assert now.seen == expected, now.seen - expected or expected - now.seen
        assert now.peak == LIMIT, now.peak

    # Idle: the threads from before, the asynchronous runtime's thread and LIMIT provider
    # threads. A joined thread may take a moment to leave the process's thread list.
    idle = os_threads() + 1 + LIMIT
    for number in range(3):
        asyncio.run(one_round(number))
        for _ in range(10000):
            if os_threads() == idle:
                break
            time.sleep(0.001)
        assert os_threads() == idle, (os_threads(), idle)
    print("ok")
    """
)


def test_calls_overlap_on_provider_threads_and_each_ends_once():
    env = dict(os.environ, VANTOREL_PROVIDER_THREADS="6")
    out = subprocess.run([sys.executable, "-c", _RACE], env=env, capture_output=True, text=True,
                         timeout=100)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok"], out.stdout
