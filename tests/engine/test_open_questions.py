"""Several questions open at once (two nodes of one step pausing, a tool gate asking about
several calls of one batch): each answer reaches only the question the person was shown, the
others are asked again one at a time before anything they guard runs, and the checkpoint keeps
every open question, so that a new process resuming the thread asks the same ones."""
import json

import pytest

import vantorel_engine as v

from engine_graphs import WritelessStore


class Refunds:
    """A tool that records what it ran."""

    def __init__(self, name):
        self.name = name
        self.ran = []

    def get_name(self):
        return self.name

    def get_definition(self):
        return v.ChatTool(self.name, "records its calls", {"type": "object"})

    def execute(self, args):
        self.ran.append(args)
        return f"done {json.dumps(args)}"


def _gate(call, gctx):
    """Asks about every refund; "yes" allows it, any other answer refuses it."""
    if call.name != "refund":
        return v.ToolDecision.deny("never")
    if gctx.resume_value is None:
        return v.ToolDecision.interrupt("approve?", json.loads(call.arguments))
    return v.ToolDecision.allow() if gctx.resume_value == "yes" else v.ToolDecision.deny("refused")


class Asker:
    answers = []

    def __init__(self, name):
        self.name = name

    def run(self, input):
        if input.ctx.resume_value is None:
            raise v.NodeInterrupt(f"{self.name}?", {"asked": self.name})
        Asker.answers.append((self.name, input.ctx.resume_value))
        return v.ChannelWrite("log", [f"{self.name}={input.ctx.resume_value}"])


v.NodeFactory.register_type("open_question_asker", lambda name, config, ctx: Asker(name))

_ASKERS = {
    "name": "askers",
    "channels": {"log": {"reducer": "append", "default": []}},
    "nodes": {n: {"type": "open_question_asker"} for n in ("a", "b")},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
              {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}],
}

_TOOLS = {
    "name": "batch",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}],
}


def _asking(*calls):
    return {"messages": [{"role": "assistant", "content": "", "tool_calls": [
        {"id": f"c{i}", "name": name, "arguments": json.dumps(args)}
        for i, (name, args) in enumerate(calls)]}]}


# Each case: the graph, its run input, then each answer with the question it must surface next
# (None: the run finishes), and what ran in the end.
CASES = {
    "two nodes pause in one step": (
        _ASKERS, None,
        [(None, {"asked": "a"}), ("yes", {"asked": "b"}), ("no", None)],
        {"log": ["a=yes", "b=no"]},
    ),
    "two gated calls": (
        _TOOLS, _asking(("refund", {"amount": 10}), ("refund", {"amount": 5000})),
        [(None, {"amount": 10}), ("yes", {"amount": 5000}), ("no", None)],
        {"ran": [{"amount": 10}], "replies": ['done {"amount": 10}', "refused"]},
    ),
    "three gated calls, one denied": (
        _TOOLS, _asking(("refund", {"amount": 10}), ("wipe", {}), ("refund", {"amount": 5000})),
        [(None, {"amount": 10}), ("no", {"amount": 5000}), ("yes", None)],
        {"ran": [{"amount": 5000}], "replies": ["refused", "never", 'done {"amount": 5000}']},
    ),
}


@pytest.fixture(params=["memory", "sqlite", "python without pending writes"])
def open_store(request, tmp_path):
    """Gives a store for each call: the same object in memory and in Python; for SQLite a new
    object on the same file each time, as a new process would open it."""
    if request.param == "sqlite":
        return lambda: v.SqliteCheckpointStore(str(tmp_path / "questions.db"))
    store = v.InMemoryCheckpointStore() if request.param == "memory" else WritelessStore()
    return lambda: store


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_each_answer_reaches_only_its_question(case, open_store):
    graph, run_input, script, expected = case
    Asker.answers = []
    refunds = Refunds("refund")

    def engine():
        built = v.GraphEngine.compile(graph, v.NodeContext(tools=[refunds, Refunds("wipe")]),
                                      open_store())
        built.set_tool_gate(_gate)
        return built

    result = None
    for answer, question in script:
        result = (engine().run(v.RunConfig(thread_id="t", input=run_input)) if result is None
                  else engine().resume("t", answer))
        if question is None:
            assert not result.interrupted
            break
        assert result.interrupted and result.interrupt_value["value"] == question
        # Nothing a question guards has run while any question is open.
        assert refunds.ran == []
        paused = open_store().load_latest("t").metadata["_vantorel"]
        assert paused["interrupt"]["value"]["value"] == question
        asked = [q["value"]["value"] for q in paused["open_questions"]]
        assert asked[0] == question and len(asked) == len(set(map(json.dumps, asked)))

    if "log" in expected:
        assert result.output["log"] == expected["log"]
        assert sorted(Asker.answers) == [("a", "yes"), ("b", "no")]
    else:
        assert refunds.ran == expected["ran"]
        assert [m["content"] for m in result.output["messages"] if m["role"] == "tool"] == \
            expected["replies"]


def test_every_open_question_is_recorded_with_the_pause(open_store):
    engine = v.GraphEngine.compile(_TOOLS, v.NodeContext(tools=[Refunds("refund")]), open_store())
    engine.set_tool_gate(_gate)
    engine.run(v.RunConfig(thread_id="t", input=_asking(
        ("refund", {"amount": 1}), ("refund", {"amount": 2}), ("refund", {"amount": 3}))))
    paused = open_store().load_latest("t").metadata["_vantorel"]
    assert [q["value"]["value"] for q in paused["open_questions"]] == [
        {"amount": 1}, {"amount": 2}, {"amount": 3}]
    assert all(q["node"] == "tools" for q in paused["open_questions"])
    # An edit while paused keeps the questions, and the answer still reaches only the first.
    engine.update_state("t", {"messages": []})
    assert open_store().load_latest("t").metadata["_vantorel"]["open_questions"] == \
        paused["open_questions"]
    assert engine.resume("t", "yes").interrupt_value["value"] == {"amount": 2}


def _record_of(task_id, question):
    """The pause record of an earlier release: no path and no call digest (and, in the oldest,
    no task either)."""
    interrupt = {"node": "tools", "value": {"value": {}, "reason": ""}}
    if task_id:
        interrupt.update(task_id=task_id, question=question)
    return {"_vantorel": {"interrupt": interrupt}}


# Each: the record, then what the first "yes" ran and whether it asks again.
OLD_RECORDS = {
    # Recorded no keyed question: the answer goes to every call, as it did when it was saved.
    "no task named": (lambda task: _record_of("", ""), [{"amount": 10}, {"amount": 20}], False),
    # Recorded the task and the call by its place and id: the answer reaches that call alone.
    "task and place named": (lambda task: _record_of(task, "tool_call:0:c0"), [], True),
}


@pytest.mark.parametrize("case", OLD_RECORDS.values(), ids=OLD_RECORDS.keys())
def test_a_pause_recorded_by_an_earlier_release_resumes_as_it_did(case, open_store):
    record, ran, asks = case
    store = open_store()
    refunds = Refunds("refund")
    engine = v.GraphEngine.compile(_TOOLS, v.NodeContext(tools=[refunds]), store)
    engine.set_tool_gate(_gate)
    engine.run(v.RunConfig(thread_id="t", input=_asking(
        ("refund", {"amount": 10}), ("refund", {"amount": 20}))))
    old = store.load_latest("t")
    task = old.metadata["_vantorel"]["interrupt"]["task_id"]
    old.id = v.Checkpoint.generate_id()
    old.parent_id = store.load_latest("t").id
    old.metadata = {**record(task), "_vantorel": {
        **record(task)["_vantorel"], "tasks": old.metadata["_vantorel"]["tasks"]}}
    store.save(old)
    result = engine.resume("t", "yes")
    assert result.interrupted == asks and refunds.ran == ran
    if asks:
        assert result.interrupt_value["value"] == {"amount": 20}
        assert not engine.resume("t", "no").interrupted and refunds.ran == [{"amount": 10}]
