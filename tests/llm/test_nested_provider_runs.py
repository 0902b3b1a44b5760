"""A Python provider whose complete() runs a graph that uses the same provider: the nested run's
model calls find the override, and find a provider thread even when the calls waiting on nested
runs hold every thread the pool may start."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

import vantorel_engine as v

pytestmark = pytest.mark.timeout(300)


def _answer(text):
    completion = v.ChatCompletion()
    completion.message = v.ChatMessage(role="assistant", content=text)
    return completion


def _ask(text):
    return {"messages": [{"role": "user", "content": text}]}


def _model_engine(provider):
    return v.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append"}}, "nodes": {"m": {"type": "llm_call"}},
         "edges": [{"from": "__start__", "to": "m"}, {"from": "m", "to": "__end__"}]},
        v.NodeContext(provider=provider, model="m"))


def _last(result):
    return result.output["messages"][-1]["content"]


class RunsItself(v.Provider):
    """Answers "outer" by running its own graph straight from complete(), with no helper frame
    between them."""

    engine = None

    def complete(self, params):
        text = params.messages[-1].content
        if text == "outer":
            return _answer("outer(" + _last(self.engine.run(v.RunConfig(
                thread_id="inner", input=_ask("inner")))) + ")")
        return _answer("re: " + text)

    def get_name(self):
        return "runs-itself"


class CallsTheBase(v.Provider):
    def complete(self, params):
        return super().complete(params)

    def get_name(self):
        return "calls-the-base"


def test_an_override_that_runs_its_own_graph_is_found_again():
    provider = RunsItself()
    provider.engine = _model_engine(provider)
    outer = v.RunConfig(thread_id="outer", input=_ask("outer"))
    assert _last(provider.engine.run(outer)) == "outer(re: inner)"

    async def both():
        return await provider.engine.run_async(outer)

    assert _last(asyncio.run(both())) == "outer(re: inner)"


def test_the_base_method_called_from_the_override_still_does_not_call_it_again():
    with pytest.raises(RuntimeError, match="implements neither complete"):
        _model_engine(CallsTheBase()).run(v.RunConfig(thread_id="t", input=_ask("hi")))


_NESTED = textwrap.dedent(
    """
    import asyncio, os, sys, threading
    import vantorel_engine as v

    outers, how = int(sys.argv[1]), sys.argv[2]
    limit = int(os.environ.get("VANTOREL_PROVIDER_THREADS", "1024"))
    # Outer calls start their nested runs only once every provider thread holds one.
    full = threading.Event()
    count = iter(range(1, outers + 1))

    class Nesting(v.Provider):
        def complete(self, params):
            text = params.messages[-1].content
            if text.startswith("outer"):
                if next(count) == limit:
                    full.set()
                assert full.wait(60)
                config = v.RunConfig(thread_id="in" + text, input=ask("inner" + text[5:]))
                if how == "run_async":
                    inner = last(asyncio.run(run_async(single, config)))
                else:
                    both = fanned.run(config).output
                    inner = both["out_a"]["content"] + "+" + both["out_b"]["content"]
                text = f"{text}({inner})"
            answer = v.ChatCompletion()
            answer.message = v.ChatMessage(role="assistant", content="re: " + text)
            return answer
        def get_name(self):
            return "nesting"

    def ask(text):
        return {"messages": [{"role": "user", "content": text}]}

    async def run_async(engine, config):
        return await engine.run_async(config)

    def last(result):
        return result.output["messages"][-1]["content"]

    context = v.NodeContext(provider=Nesting(), model="m")
    single = v.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append"}}, "nodes": {"m": {"type": "llm_call"}},
         "edges": [{"from": "__start__", "to": "m"}, {"from": "m", "to": "__end__"}]}, context)
    # The nested run's two model calls go from the engine's workers to provider threads.
    fanned = v.GraphEngine.compile(
        {"nodes": {n: {"type": "llm_call", "config": {"output_channel": "out_" + n}} for n in "ab"},
         "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                   {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}]}, context)
    fanned.set_worker_count(2)

    def inner(n):
        return f"re: inner{n}" if how == "run_async" else f"re: inner{n}+re: inner{n}"

    async def main():
        results = await asyncio.gather(*(
            single.run_async(v.RunConfig(thread_id=f"out{n}", input=ask(f"outer{n}")))
            for n in range(outers)))
        assert [last(r) for r in results] == [f"re: outer{n}({inner(n)})" for n in range(outers)]
        # The pool still serves calls afterwards.
        assert last(await single.run_async(v.RunConfig(thread_id="after", input=ask("x")))) == "re: x"

    asyncio.run(main())
    print("ok")
    """
)


@pytest.mark.parametrize("threads, outers, how", [
    (None, 1100, "workers"),
    ("1", 100, "run_async"),
    ("2", 100, "workers"),
    ("2", 100, "run_async"),
])
def test_calls_waiting_on_nested_runs_never_wedge_the_provider_threads(threads, outers, how):
    env = dict(os.environ)
    env.pop("VANTOREL_PROVIDER_THREADS", None)
    if threads:
        env["VANTOREL_PROVIDER_THREADS"] = threads
    out = subprocess.run([sys.executable, "-c", _NESTED, str(outers), how], env=env,
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["ok"], out.stdout
