"""Checkpoint stores written in Python under asynchronous runs: each store's calls take turns on a
thread of its own, so a store that is slow, or that waits on a run of another store's engine,
holds up only the runs using it.

Each case runs in its own interpreter: a store thread left waiting for ever fails the time bound
there instead of holding up the test process's exit.
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

_SCRIPT = textwrap.dedent(
    """
    import asyncio, gc, os, sys, threading
    import vantorel_engine as v
    from list_store import ListStore

    class Quiet:
        def __init__(self, name): self.name = name
        def get_name(self): return self.name
        def run(self, input): return [v.ChannelWrite("log", self.name)]

    v.NodeFactory.register_type("quiet", lambda name, config, ctx: Quiet(name))

    def engine_with(store):
        return v.GraphEngine.compile(
            {"channels": {"log": {"reducer": "append"}}, "nodes": {"q": {"type": "quiet"}},
             "edges": [{"from": "__start__", "to": "q"}, {"from": "q", "to": "__end__"}]},
            v.NodeContext(), store)

    class Gated(ListStore):
        # Holds every save until `release` is set, or runs `before_save` first.
        def __init__(self, before_save=None):
            super().__init__()
            self.inside, self.release, self.before_save = threading.Event(), threading.Event(), before_save
        def save(self, checkpoint):
            self.inside.set()
            if self.before_save:
                self.before_save()
            else:
                assert self.release.wait(60)
            super().save(checkpoint)

    async def until(event):
        assert await asyncio.get_running_loop().run_in_executor(None, event.wait, 60)

    fast = engine_with(ListStore())

    async def slow_store_holds_up_only_its_own_runs():
        gated = Gated()
        slow = engine_with(gated)
        held = [slow.run_async(v.RunConfig(thread_id=f"s{n}")) for n in range(2)]
        await until(gated.inside)
        done = await asyncio.gather(*(fast.run_async(v.RunConfig(thread_id=f"f{n}"))
                                      for n in range(20)))
        assert [r.output for r in done] == [{"log": ["q"]}] * 20
        assert not any(run.done() for run in held)
        gated.release.set()
        assert [r.output for r in await asyncio.gather(*held)] == [{"log": ["q"]}] * 2

    async def store_waiting_on_another_stores_run():
        async def fast_run():
            return await fast.run_async(v.RunConfig(thread_id="from-save"))
        def run_fast():
            assert asyncio.run(fast_run()).output == {"log": ["q"]}
        waiting = Gated(before_save=run_fast)
        result = await engine_with(waiting).run_async(v.RunConfig(thread_id="w"))
        assert result.output == {"log": ["q"]}

    async def stores_let_go_take_their_threads_along():
        # The thread ends with its store, whose last holder may be the run's completion.
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        for n in range(50):
            result = await engine_with(ListStore()).run_async(v.RunConfig(thread_id=f"g{n}"))
            assert result.output == {"log": ["q"]}
        gc.collect()
        for _ in range(10000):
            if threads() <= before:
                break
            await asyncio.sleep(0.001)
        assert threads() <= before, (threads(), before)

    asyncio.run(slow_store_holds_up_only_its_own_runs())
    asyncio.run(store_waiting_on_another_stores_run())
    asyncio.run(stores_let_go_take_their_threads_along())
    print("ok")
    """
)


def test_each_python_store_holds_up_only_its_own_runs():
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (here, os.environ.get("PYTHONPATH")) if p))
    out = subprocess.run([sys.executable, "-c", _SCRIPT], env=env, capture_output=True,
                         text=True, timeout=90)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok"], out.stdout
