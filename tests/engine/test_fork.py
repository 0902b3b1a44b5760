"""Runs in a fork child of a process whose asynchronous runtime, provider threads and tool threads
are busy at the fork: the child has none of the parent's threads, starts its own on its first
call, and every way of calling works there. An engine's workers and its checkpoint store's
threads and connections start afresh in the child too, where a SQLite store opened in the
parent refuses clearly, and the parent's own go on unharmed.

Each case runs in its own interpreter, so that a child that would wait for ever fails the
case's time bound instead.
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

# A Python provider that answers "re: <text>", and graphs calling it.
_PRELUDE = textwrap.dedent(
    """
    import asyncio, multiprocessing, os, sys, threading
    import vantorel_engine as v

    release, inside = threading.Event(), threading.Semaphore(0)

    class Echo(v.Provider):
        def complete(self, params):
            text = params.messages[-1].content
            if text == "held":
                inside.release()
                release.wait(60)
            answer = v.ChatCompletion()
            answer.message = v.ChatMessage(role="assistant", content="re: " + text)
            return answer
        def get_name(self):
            return "echo"

    class EchoTool(v.AsyncTool):
        name = "echo"
        def execute(self, args):
            return "tool: " + args["text"]

    def compile(nodes, edges, context, store=None):
        return v.GraphEngine.compile(
            {"channels": {"messages": {"reducer": "append"}}, "nodes": nodes, "edges": edges},
            context, store)

    context = v.NodeContext(provider=Echo(), model="m", tools=[EchoTool()])
    single = compile({"m": {"type": "llm_call"}},
                     [{"from": "__start__", "to": "m"}, {"from": "m", "to": "__end__"}], context)
    tools = compile({"t": {"type": "tool_dispatch"}},
                    [{"from": "__start__", "to": "t"}, {"from": "t", "to": "__end__"}], context)

    def ask(text):
        return {"messages": [{"role": "user", "content": text}]}

    def asking_for_the_tool(text):
        call = {"id": "c", "name": "echo", "arguments": '{"text": "%s"}' % text}
        return {"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}]}

    def last(result):
        return result.output["messages"][-1]["content"]

    """
)

_SCRIPT = _PRELUDE + textwrap.dedent(
    """
    async def gathered(engine, inputs):
        return await asyncio.gather(*(engine.run_async(v.RunConfig(thread_id=f"{n}", input=i))
                                      for n, i in enumerate(inputs)))

    def every_way(tag):
        tag = str(tag)
        out = [last(single.run(v.RunConfig(thread_id="s", input=ask(tag))))]
        out += [last(r) for r in asyncio.run(gathered(single, [ask(tag)] * 3))]
        out += [last(r) for r in asyncio.run(gathered(tools, [asking_for_the_tool(tag)]))]
        return out

    def expected(tag):
        return [f"re: {tag}"] * 4 + [f"tool: {tag}"]

    assert every_way("parent") == expected("parent")
    # Every provider thread the parent may start is busy at the fork, as are the runtime's runs.
    limit = int(os.environ["VANTOREL_PROVIDER_THREADS"])
    holders = [threading.Thread(target=asyncio.run, args=(gathered(single, [ask("held")]),))
               for _ in range(limit)]
    for holder in holders:
        holder.start()
    for _ in holders:
        assert inside.acquire(timeout=30)

    if sys.argv[1] == "os.fork":
        pid = os.fork()
        if pid == 0:
            assert every_way("child") == expected("child")
            print("child ok", flush=True)
            sys.exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    else:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            assert pool.map(every_way, range(4)) == [expected(n) for n in range(4)]
    release.set()
    for holder in holders:
        holder.join(30)
    print("ok", flush=True)
    """
)


@pytest.mark.parametrize("how", ["os.fork", "Pool.map"])
def test_every_way_of_calling_works_in_a_fork_child(how):
    env = dict(os.environ, VANTOREL_PROVIDER_THREADS="2")
    out = subprocess.run([sys.executable, "-c", _SCRIPT, how], capture_output=True, text=True,
                         timeout=90, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[-2] == "ok", out.stdout


# A fan-out over an engine's workers, with a checkpoint store, used before and after a fork child
# uses it.
_STORES_SCRIPT = _PRELUDE + textwrap.dedent(
    """
    kind, where = sys.argv[1], sys.argv[2]

    def fan_out(store):
        engine = compile({"a": {"type": "llm_call"}, "b": {"type": "llm_call"}},
                         [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                          {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}],
                         context, store)
        engine.set_worker_count(4)
        return engine

    def opened():
        if kind == "memory":
            return v.InMemoryCheckpointStore()
        if kind == "sqlite":
            return v.SqliteCheckpointStore(where)
        return v.PostgresCheckpointStore(where, 2)

    async def run_async(engine, config):
        return await engine.run_async(config)

    def answers(engine, tag):
        config = lambda suffix: v.RunConfig(thread_id=tag + suffix, input=ask(tag))
        results = [engine.run(config("")), asyncio.run(run_async(engine, config("-async")))]
        return [sorted(m["content"] for m in r.output["messages"]) for r in results]

    def expected(tag):
        return [sorted([tag, "re: " + tag, "re: " + tag])] * 2

    engine = fan_out(opened())
    assert answers(engine, "parent") == expected("parent")
    pid = os.fork()
    if pid == 0:
        if kind == "sqlite":
            for call in (lambda: engine.run(v.RunConfig(thread_id="c", input=ask("c"))),
                         lambda: asyncio.run(run_async(engine, v.RunConfig(thread_id="c", input=ask("c"))))):
                try:
                    call()
                except Exception as error:
                    assert "fork()" in str(error), error
                else:
                    raise AssertionError("the parent's SQLite connection was used in the child")
            engine = fan_out(opened())
        assert len(engine.get_state("parent")["channels"]["messages"]["value"]) == 3
        assert answers(engine, "child") == expected("child")
        print("child ok", flush=True)
        sys.exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert answers(engine, "after") == expected("after")
    if kind != "memory":  # the child's runs went to its copy of the memory store
        assert len(engine.get_state("child")["channels"]["messages"]["value"]) == 3
    print("ok", flush=True)
    """
)


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_workers_and_stores_start_afresh_in_a_fork_child(kind, request, tmp_path):
    where = {"memory": "", "sqlite": str(tmp_path / "checkpoints.db")}.get(kind)
    if kind == "postgres":
        where = request.getfixturevalue("postgres_uri")
    out = subprocess.run([sys.executable, "-c", _STORES_SCRIPT, kind, where],
                         capture_output=True, text=True, timeout=90)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[-2] == "ok", out.stdout
