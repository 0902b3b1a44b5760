"""A resume with nothing to resume (a thread that finished, an approval answered twice, a thread
that was only edited or never ran) is refused with an error saying so, and writes nothing, on every store and in
every form of resume."""
import asyncio

import pytest

import vantorel_engine as v

REFUSED = "has no interrupted run to resume"


class Node:
    calls = []

    def __init__(self, name):
        self.name = name

    def run(self, input):
        Node.calls.append(self.name)
        if self.name == "ask" and input.ctx.resume_value is None and not input.state.get("auto"):
            raise v.NodeInterrupt("approve?", {"amount": 5})
        return v.ChannelWrite("log", [self.name])


GRAPH = {
    "name": "approval",
    "channels": {"log": {"reducer": "append", "default": []}, "auto": {"default": False}},
    "nodes": {n: {"type": "nothing_to_resume_node"} for n in ("ask", "pay")},
    "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "pay"},
              {"from": "pay", "to": "__end__"}],
}


@pytest.fixture(scope="module", autouse=True)
def _node_type():
    v.NodeFactory.register_type("nothing_to_resume_node", lambda name, config, ctx: Node(name))


def _resume(form, engine, thread, value):
    if form == "sync":
        return engine.resume(thread, value)

    async def main():
        return await engine.resume_async(thread_id=thread, resume_value=value)

    return asyncio.run(main())


def _answered_twice(engine):
    assert engine.run(v.RunConfig(thread_id="t")).interrupted
    assert engine.resume("t", "yes").execution_trace == ["ask", "pay"]


def _never_interrupted(engine):
    assert engine.run(v.RunConfig(thread_id="t", input={"auto": True})).execution_trace == ["ask", "pay"]


def _only_edited(engine):
    engine.update_state("t", {"log": ["edited"]})


def _never_ran(engine):
    pass


@pytest.mark.parametrize("form", ["sync", "async"])
@pytest.mark.parametrize("history", [_answered_twice, _never_interrupted, _only_edited, _never_ran],
                         ids=["answered twice", "never interrupted", "only edited", "never ran"])
@pytest.mark.parametrize("value", ["yes", None], ids=["answer", "no answer"])
def test_nothing_to_resume_is_refused_and_writes_nothing(store, form, history, value):
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    history(engine)
    before = [c.id for c in store.list("t", -1)]
    state = engine.get_state("t")
    Node.calls = []
    with pytest.raises(RuntimeError, match=f"thread 't' {REFUSED}: "):
        _resume(form, engine, "t", value)
    assert Node.calls == []
    assert [c.id for c in store.list("t", -1)] == before
    assert engine.get_state("t") == state


def test_a_paused_thread_still_resumes_and_then_refuses_the_second_answer(store):
    engine = v.GraphEngine.compile(GRAPH, v.NodeContext(), store)
    assert engine.run(v.RunConfig(thread_id="t")).interrupted
    result = engine.resume("t", "yes")
    assert result.output["log"] == ["ask", "pay"]
    count = len(store.list("t", -1))
    with pytest.raises(RuntimeError, match=REFUSED):
        engine.resume("t", "yes")
    assert len(store.list("t", -1)) == count
    # The thread goes on as ever with a new run.
    assert engine.run(v.RunConfig(thread_id="t", input={"auto": True}, resume_if_exists=True)).output["log"] == [
        "ask", "pay", "ask", "pay"]
