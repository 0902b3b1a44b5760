"""An answer reaches only the question it answers, wherever the question was asked: at top level,
inside a subgraph, a subgraph in a subgraph and a branch started by a Send; and nothing runs twice
or after the run's deadline, with every store (one written in Python that keeps no pending
writes included). Every effect is counted in a ledger file the tools append to, and every model
turn in another, so a call that ran twice shows even when its result was dropped."""
import json
import threading
import time

import pytest

import vantorel_engine as v

from engine_graphs import WritelessStore


class Ledger:
    """Lines appended to a file: what really ran, across engines and stores."""

    def __init__(self, path):
        self.path = path

    def add(self, line):
        with open(self.path, "a") as out:
            out.write(line + "\n")

    def lines(self):
        try:
            with open(self.path) as read:
                return read.read().splitlines()
        except FileNotFoundError:
            return []


class LedgerTool:
    """A tool that appends "<name> <amount>" to the ledger; `pause` seconds first."""

    def __init__(self, name, ledger, pause=0.0, fails=False):
        self.name, self.ledger, self.pause, self.fails = name, ledger, pause, fails

    def get_name(self):
        return self.name

    def get_definition(self):
        return v.ChatTool(self.name, "moves money", {"type": "object"})

    def execute(self, args):
        if self.fails:
            raise RuntimeError(f"{self.name} is down")
        time.sleep(self.pause)
        self.ledger.add(f"{self.name} {args.get('amount')}")
        return "done"


class TurnModel(v.Provider):
    """Plays a script of turns, picking the turn by how many replies the conversation holds, so a
    resume in any process gets the same next turn. Each turn is a list of (tool, amount) calls,
    numbered from call_0 in every response as providers do, or a text."""

    def __init__(self, turns, ledger):
        super().__init__()
        self.turns, self.ledger = turns, ledger

    def complete(self, params):
        done = sum(1 for m in params.messages if m.role == "assistant")
        self.ledger.add(f"model {done}")
        turn = self.turns[done]
        reply = v.ChatCompletion()
        if isinstance(turn, str):
            reply.message = v.ChatMessage(role="assistant", content=turn)
        else:
            reply.message = v.ChatMessage(role="assistant", tool_calls=[
                v.ToolCall(id=f"call_{i}", name=name, arguments=json.dumps({"amount": amount}))
                for i, (name, amount) in enumerate(turn)])
        return reply

    def get_name(self):
        return "turns"


def gate(call, gctx):
    """Asks about every refund above $100; "yes" allows it, anything else refuses it."""
    amount = json.loads(call.arguments).get("amount", 0)
    if amount <= 100:
        return v.ToolDecision.allow()
    if gctx.resume_value is None:
        return v.ToolDecision.interrupt("approve?", {call.name: amount})
    return v.ToolDecision.allow() if gctx.resume_value == "yes" else v.ToolDecision.deny("refused")


class Asker:
    """Asks once, then logs the answer it was handed; every answer seen goes to the ledger."""

    def __init__(self, name, ledger):
        self.name, self.ledger = name, ledger

    def run(self, input):
        answer = input.ctx.resume_value
        if answer is None:
            raise v.NodeInterrupt(f"{self.name}?", {"asker": self.name})
        self.ledger.add(f"answer {self.name}={answer}")
        return v.ChannelWrite("log", [f"{self.name}={answer}"])


class Fan:
    """Starts the subgraph through a Send."""

    def run(self, input):
        return v.NodeResult(sends=[v.Send("sub", {"branch": 1})])


class Idle:
    """A sibling that writes nothing."""

    def run(self, input):
        return []


CHANNELS = {"messages": {"reducer": "append", "default": []},
            "log": {"reducer": "append", "default": []},
            "branch": {"reducer": "overwrite"}}

AGENT = {
    "name": "agent",
    "channels": CHANNELS,
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [{"from": "model", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": "__end__"}}],
}

ASKERS = {
    "name": "askers",
    "channels": CHANNELS,
    "nodes": {"a": {"type": "reach_asker"}, "b": {"type": "reach_asker"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
              {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}],
}


def wrapped(inner, levels):
    """`inner` run as a subgraph `levels` deep."""
    graph = inner
    for level in range(levels):
        graph = {"name": f"level{level}", "channels": CHANNELS,
                 "nodes": {"sub": {"type": "subgraph", "config": {"graph": "inner"}}},
                 "edges": [{"from": "__start__", "to": "sub"}, {"from": "sub", "to": "__end__"}],
                 "subgraphs": {"inner": graph}}
    return graph


def beside(inner, levels):
    """`inner` run as a subgraph `levels` deep, each level's task beside a sibling's in one step."""
    graph = inner
    for level in range(levels):
        graph = {"name": f"beside{level}", "channels": CHANNELS,
                 "nodes": {"sub": {"type": "subgraph", "config": {"graph": "inner"}},
                           "idle": {"type": "reach_idle"}},
                 "edges": [{"from": "__start__", "to": "sub"}, {"from": "__start__", "to": "idle"},
                           {"from": "sub", "to": "__end__"}, {"from": "idle", "to": "__end__"}],
                 "subgraphs": {"inner": graph}}
    return graph


def sent(inner):
    """`inner` run as a subgraph that a Send starts."""
    return {"name": "fan", "channels": CHANNELS,
            "nodes": {"fan": {"type": "reach_fan"},
                      "sub": {"type": "subgraph", "config": {"graph": "inner"}}},
            "edges": [{"from": "__start__", "to": "fan"}, {"from": "sub", "to": "__end__"}],
            "subgraphs": {"inner": inner}}


PLACES = {
    "top level": lambda inner: inner,
    "subgraph": lambda inner: wrapped(inner, 1),
    "subgraph in a subgraph": lambda inner: wrapped(inner, 2),
    "Send branch": sent,
}

USER = {"messages": [{"role": "user", "content": "refund me"}]}

def _contents(result):
    return [m["content"] for m in result.output["messages"][1:] if m["role"] == "tool"]


# Each payload: the graph, the model's turns, the run input, then each answer with the question
# it must surface next (None: the run finishes), the ledger in the end, and what the run's output
# says: every write made before and after each pause reaches the top level once.
PAYLOADS = {
    "two NodeInterrupts": (
        ASKERS, None, {},
        [(None, {"asker": "a"}), ("yes", {"asker": "b"}), ("no", None)],
        ["answer a=yes", "answer b=no"],
        (lambda result: sorted(result.output["log"]), ["a=yes", "b=no"]),
    ),
    "a gated batch": (
        AGENT, [[("refund", 10), ("refund", 5000), ("refund", 7000)], "done"], USER,
        [(None, {"refund": 5000}), ("yes", {"refund": 7000}), ("no", None)],
        ["model 0", "refund 10", "refund 5000", "model 1"],
        (_contents, ["done", "done", "refused"]),
    ),
    "a second turn reusing a call id": (
        AGENT, [[("refund", 10)], [("refund", 5000)], [("refund", 9000)], "done"], USER,
        [(None, {"refund": 5000}), ("yes", {"refund": 9000}), ("no", None)],
        ["model 0", "refund 10", "model 1", "refund 5000", "model 2", "model 3"],
        (_contents, ["done", "done", "refused"]),
    ),
}


@pytest.fixture(autouse=True, scope="module")
def _node_types():
    v.NodeFactory.register_type("reach_fan", lambda name, config, ctx: Fan())
    v.NodeFactory.register_type("reach_idle", lambda name, config, ctx: Idle())


@pytest.fixture(params=["memory", "sqlite", "python without pending writes"])
def open_store(request, tmp_path):
    """A store for each call: the same object in memory and in Python; for SQLite a new object on
    the same file each time, as a new process would open it."""
    if request.param == "sqlite":
        return lambda: v.SqliteCheckpointStore(str(tmp_path / "answers.db"))
    store = v.InMemoryCheckpointStore() if request.param == "memory" else WritelessStore()
    return lambda: store


@pytest.fixture
def ledger(tmp_path):
    return Ledger(tmp_path / "ledger")


def make_engine(graph, ledger, store, turns=None, tools=None):
    v.NodeFactory.register_type("reach_asker", lambda name, config, ctx: Asker(name, ledger))
    tools = tools or [LedgerTool("refund", ledger), LedgerTool("wire", ledger)]
    ctx = v.NodeContext(provider=TurnModel(turns or [], ledger), model="m", tools=tools)
    engine = v.GraphEngine.compile(graph, ctx, store)
    engine.set_tool_gate(gate)
    return engine


@pytest.mark.parametrize("payload", PAYLOADS.values(), ids=PAYLOADS.keys())
@pytest.mark.parametrize("place", PLACES.values(), ids=PLACES.keys())
def test_each_answer_reaches_only_its_question(place, payload, open_store, ledger):
    inner, turns, run_input, script, expected, (read, output) = payload
    graph = place(inner)
    result = None
    for answer, question in script:
        engine = make_engine(graph, ledger, open_store(), turns)
        result = (engine.run(v.RunConfig(thread_id="t", input=run_input)) if result is None
                  else engine.resume("t", answer))
        if question is None:
            assert not result.interrupted
            break
        assert result.interrupted and result.interrupt_value["value"] == question
        paused = open_store().load_latest("t").metadata["_vantorel"]
        assert paused["open_questions"][0]["value"]["value"] == question
    assert ledger.lines() == expected
    assert read(result) == output


def test_questions_inside_a_subgraph_record_where_they_were_asked(open_store, ledger):
    engine = make_engine(wrapped(ASKERS, 2), ledger, open_store())
    engine.run(v.RunConfig(thread_id="t", input={}))
    paused = open_store().load_latest("t").metadata["_vantorel"]
    paths = [q["path"] for q in paused["open_questions"]]
    assert [p[-1].rsplit(":", 1)[1] for p in paths] == ["a", "b"]
    assert all(len(p) == 3 and p[0].endswith(":sub") and p[1].endswith(":sub") for p in paths)
    assert paused["interrupt"]["path"] == paths[0]


def _batch(*calls):
    return {"messages": [{"role": "assistant", "content": "", "tool_calls": [
        {"id": f"c{i}", "name": name, "arguments": json.dumps({"amount": amount})}
        for i, (name, amount) in enumerate(calls)]}]}


TOOLS = {
    "name": "tools",
    "channels": CHANNELS,
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}],
}


def _checkpoint_before_tools(engine):
    return next(c for c in engine.get_state_history("t", 20)
                if c.next_nodes == ["tools"] and "interrupt" not in c.metadata.get("_vantorel", {}))


def _fork_before_gate(engine):
    engine.fork("t", "f", _checkpoint_before_tools(engine).id)
    return engine.resume("f", "yes")


def _resume_from_before_gate(engine):
    return engine.resume_from(v.RunConfig(thread_id="t"), _checkpoint_before_tools(engine).id, "yes")


def _rewrite(engine, *calls):
    """Replaces the conversation with one asking for `calls`, ids and places as before."""
    engine.update_state("t", [v.ChannelWrite("messages", _batch(*calls)["messages"],
                                             v.ChannelWrite.Mode.OVERWRITE)])


def _edit(calls):
    def edit(engine):
        _rewrite(engine, *calls)
        return engine.resume("t", "yes")
    return edit


# Resumes at checkpoints whose question no longer matches: run the batch, pause at the gate,
# do something, answer "yes", and count what ran. Each must ask again rather than run.
OFF_QUESTION = {
    # The checkpoint before the gate asked nothing: its answer reaches no call.
    "fork before the gate": (_fork_before_gate, [("refund", 5000), ("refund", 7000)], []),
    "resume_from before the gate": (_resume_from_before_gate,
                                    [("refund", 5000), ("refund", 7000)], []),
    # What was shown was $5,000: an edit to $50,000 is asked again.
    "an edited call": (_edit([("refund", 50000)]), [("refund", 5000)], []),
}


@pytest.mark.parametrize("case", OFF_QUESTION.values(), ids=OFF_QUESTION.keys())
def test_an_answer_never_reaches_a_question_it_was_not_given_for(case, open_store, ledger):
    act, calls, expected = case
    engine = make_engine(TOOLS, ledger, open_store())
    paused = engine.run(v.RunConfig(thread_id="t", input=_batch(*calls)))
    assert paused.interrupted
    result = act(make_engine(TOOLS, ledger, open_store()))
    assert result.interrupted and ledger.lines() == expected


def test_an_answer_kept_for_a_call_is_dropped_when_an_edit_changes_the_call(open_store, ledger):
    engine = make_engine(TOOLS, ledger, open_store())
    engine.run(v.RunConfig(thread_id="t", input=_batch(("refund", 500), ("refund", 5000))))
    assert engine.resume("t", "yes").interrupt_value["value"] == {"refund": 5000}
    # The approved call c0 becomes a wire of 90,000 under the same id and place.
    _rewrite(engine, ("wire", 90000), ("refund", 5000))
    asked = make_engine(TOOLS, ledger, open_store()).resume("t", "no")
    assert asked.interrupted and asked.interrupt_value["value"] == {"wire": 90000}
    assert ledger.lines() == []
    done = make_engine(TOOLS, ledger, open_store()).resume("t", "no")
    assert not done.interrupted and ledger.lines() == []


@pytest.mark.parametrize("refund", [5000, 10], ids=["answered refund", "refund not asked about"])
@pytest.mark.parametrize("place", PLACES.values(), ids=PLACES.keys())
def test_a_failed_batch_keeps_its_finished_calls(place, refund, open_store, ledger):
    graph = place(TOOLS)
    tools = lambda: [LedgerTool("refund", ledger), LedgerTool("wire", ledger, fails=True)]  # noqa: E731
    start = lambda e: e.run(v.RunConfig(thread_id="t", input=_batch(("refund", refund), ("wire", 20))))  # noqa: E731
    attempts = [start, lambda e: e.resume("t", "yes")]
    if refund > 100:
        assert attempts.pop(0)(make_engine(graph, ledger, open_store(), tools=tools())).interrupted
        attempts.append(attempts[0])
    for attempt in attempts:
        with pytest.raises(RuntimeError, match="wire is down"):
            attempt(make_engine(graph, ledger, open_store(), tools=tools()))
    assert ledger.lines() == [f"refund {refund}"]
    # The wire works again: the refund is not run a second time.
    done = make_engine(graph, ledger, open_store()).resume("t", None)
    assert not done.interrupted and ledger.lines() == [f"refund {refund}", "wire 20"]


def _deadline(engine, config):
    return engine.run(config, v.RunMetadata(timeout_ms=300))


def _cancel(engine, config):
    config.cancel_token = v.CancelToken()
    threading.Timer(0.3, config.cancel_token.cancel).start()
    return engine.run(config)


def _hooked(engine, config):
    defs = [v.HookDefinition.create(_hook_data())]
    engine.set_hook_runtime(v.create_hook_runtime(defs, {"slow": lambda *a: time.sleep(0.8)},
                                                  timeout_ms=5000))
    return engine.run(config, v.RunMetadata(timeout_ms=300))


def _hook_data():
    data = v.HookDefinitionData()
    data.definition_id = "slow-before-tool"
    data.target_id = "slow"
    data.phase = v.HookPhase.BeforeToolExecution
    return data


def _inside(levels, place=wrapped):
    return lambda graph: place(graph, levels)


# Each: how the run is stopped, the tools' calls (each takes 0.8 s), what ran, the error, where
# the calls are made. A subgraph task beside another gets a token of its step, which the run's
# deadline cancels too: the error still says it was the deadline.
STOPS = {
    "deadline between calls": (_deadline, 2, ["refund 1"], "run timed out", _inside(0)),
    "cancel between calls": (_cancel, 2, ["refund 1"], "run cancelled", _inside(0)),
    "deadline passed in the last step": (_deadline, 1, ["refund 1"], "run timed out", _inside(0)),
    "deadline passed in a BeforeToolExecution hook": (_hooked, 1, [], "run timed out", _inside(0)),
    "deadline inside a subgraph beside a sibling":
        (_deadline, 2, ["refund 1"], "run timed out", _inside(1, beside)),
    "deadline two subgraphs deep beside siblings":
        (_deadline, 2, ["refund 1"], "run timed out", _inside(2, beside)),
    "cancel two subgraphs deep beside siblings":
        (_cancel, 2, ["refund 1"], "run cancelled", _inside(2, beside)),
    "deadline passed in a subgraph's last step": (_deadline, 1, ["refund 1"], "run timed out", _inside(1)),
    "deadline in a hook two subgraphs deep beside siblings":
        (_hooked, 1, [], "run timed out", _inside(2, beside)),
}


@pytest.mark.parametrize("case", STOPS.values(), ids=STOPS.keys())
def test_no_call_starts_after_the_run_is_stopped(case, ledger):
    stop, count, expected, error, place = case
    store = v.InMemoryCheckpointStore()
    engine = make_engine(place(TOOLS), ledger, store, tools=[LedgerTool("refund", ledger, pause=0.8)])
    config = v.RunConfig(thread_id="t", input=_batch(*[("refund", 1)] * count))
    with pytest.raises(RuntimeError, match=error):
        stop(engine, config)
    assert ledger.lines() == expected
    # A resume runs what is left, and nothing that ran before the stop.
    engine = make_engine(place(TOOLS), ledger, store)
    if engine.get_state("t")["next_nodes"]:
        assert not engine.resume("t", None).interrupted
    assert ledger.lines() == ["refund 1"] * count
