"""A Python node of an asynchronous run that starts another asynchronous run and waits on it
(asyncio.run inside the node), directly or inside a blocking run the node makes: the node holds
the thread it runs on, so the inner run must be served by another.

Each case runs in its own interpreter, so that a run that would wait for ever fails the case's
time bound instead of hanging the suite.
"""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

_NESTED = textwrap.dedent(
    """
    import asyncio, sys
    import vantorel_engine as v

    how = sys.argv[1]

    class Step:
        # Writes what BODIES[config["body"]] gives.
        def __init__(self, name, config):
            self.name, self.body = name, config["body"]
        def get_name(self): return self.name
        def run(self, input):
            return [v.ChannelWrite("log", BODIES[self.body](input))]

    v.NodeFactory.register_type("step", lambda name, config, ctx: Step(name, config))

    def engine(body):
        return v.GraphEngine.compile(
            {"channels": {"log": {"reducer": "append"}},
             "nodes": {"n": {"type": "step", "config": {"body": body}}},
             "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]},
            v.NodeContext())

    def log(result):
        return result.output["log"]

    async def run_async(name, thread):
        return log(await ENGINES[name].run_async(v.RunConfig(thread_id=thread)))

    def waits_on(name, *threads):
        async def go():
            return await asyncio.gather(*(run_async(name, t) for t in threads))
        return lambda input: asyncio.run(go())

    def fails(input):
        raise ValueError("inner failure")

    BODIES = {
        "leaf": lambda input: "leaf",
        "direct": waits_on("leaf", "a"),
        "gathered": waits_on("leaf", "a", "b", "c"),
        "twice": waits_on("direct", "a"),
        "blocking": lambda input: log(ENGINES["direct"].run(v.RunConfig(thread_id="a"))),
        "failing": waits_on("fails", "a"),
        "fails": fails,
    }
    ENGINES = {name: engine(name) for name in BODIES}

    async def main():
        # Another asynchronous run beside the outer one still ends.
        outer, beside = await asyncio.gather(
            ENGINES[how].run_async(v.RunConfig(thread_id="outer")),
            ENGINES["leaf"].run_async(v.RunConfig(thread_id="beside")))
        print(log(outer), log(beside))

    try:
        asyncio.run(main())
    except ValueError as error:
        print("raised", error)
    """
)


# What the outer run's log holds (the lists its node wrote, extended by the reducer) and the
# log of a run beside it.
@pytest.mark.parametrize("how, printed", [
    ("direct", "[['leaf']] ['leaf']"),
    ("gathered", "[['leaf'], ['leaf'], ['leaf']] ['leaf']"),
    # The inner run's own node waits on a run in turn.
    ("twice", "[[['leaf']]] ['leaf']"),
    # Through a blocking run the node makes, whose node waits on an asynchronous run.
    ("blocking", "[['leaf']] ['leaf']"),
    ("failing", "raised inner failure"),
])
def test_a_node_of_an_async_run_can_wait_on_another_async_run(how, printed):
    out = subprocess.run([sys.executable, "-c", _NESTED, how], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == printed
