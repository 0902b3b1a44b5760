"""Python nodes running inside real graphs: result parsing, interrupts, the views they see."""

import gc

import pytest

import vantorel_engine
import vantorel_engine._vantorel as vt

pytestmark = [
    pytest.mark.timeout(120),
    pytest.mark.skipif(not hasattr(vt, "GraphEngine"), reason="needs the graph engine"),
]


class Node:
    """A node whose run is the function given in its config's 'fn' key (looked up in FNS)."""

    def __init__(self, name, fn):
        self.name = name
        self.fn = fn

    def run(self, input):
        return self.fn(input)

    def get_name(self):
        return self.name


FNS = {}


@pytest.fixture(scope="module", autouse=True)
def node_type():
    vt.NodeFactory.register_type("fn", lambda name, config, ctx: Node(name, FNS[config["fn"]]))


def engine_for(fns, edges=None, channels=None, **extra):
    FNS.update(fns)
    nodes = {name: {"type": "fn", "config": {"fn": name}} for name in fns}
    first = next(iter(fns))
    definition = {
        "channels": channels or {"out": {"reducer": "append", "default": []}},
        "nodes": nodes,
        "edges": edges or [{"from": "__start__", "to": first}],
        **extra,
    }
    return vt.GraphEngine.compile(definition, vt.NodeContext(), vt.InMemoryCheckpointStore())


def run(engine, thread="t", **kwargs):
    return engine.run(vt.RunConfig(thread_id=thread, **kwargs))


def W(value):
    return vt.ChannelWrite("out", value)


def gen():
    yield W(1)
    yield W(2)


@pytest.mark.parametrize(
    "returned, out",
    [
        (None, []),
        ([], []),
        ((), []),
        ("", []),
        ({}, []),
        (W(1), [1]),
        ([W(1), W(2)], [1, 2]),
        (vt.NodeResult(writes=[W(3)]), [3]),
        (gen(), [1, 2]),
        (iter([W(4)]), [4]),
    ],
    ids=["none", "list", "tuple", "str", "dict", "write", "writes", "result", "generator", "iterator"],
)
def test_results_that_parse(returned, out):
    engine = engine_for({"p": lambda input: returned})
    assert run(engine).output["out"] == out


@pytest.mark.parametrize(
    "returned, message",
    [
        ("abc", "result list must contain ChannelWrite / Send / Command instances; got <class 'str'>"),
        ({"k": 1}, "got <class 'str'> (run(input) returned a dict, whose keys were read as its items; a node does not return state as a dict: return a ChannelWrite per channel"),
        ([W(1), 5], "got <class 'int'>"),
        ([vt.Command("a"), W(1), vt.Command("b")], "returned multiple Command instances"),
        (5, "must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; got <class 'int'>"),
        (1.5, "got <class 'float'>"),
    ],
)
def test_results_that_do_not(returned, message):
    engine = engine_for({"bad": lambda input: returned})
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        run(engine)


def test_coroutine_run_is_refused():
    async def run_async(input):
        return None

    engine = engine_for({"coro": run_async})
    with pytest.warns(RuntimeWarning):  # the coroutine is never awaited
        with pytest.raises(TypeError, match="got <class 'coroutine'>"):
            run(engine)
            gc.collect()


def test_command_send_and_writes_in_one_list():
    seen = []
    engine = engine_for(
        {
            "start": lambda input: [W("a"), vt.Command("jump"), W("b"), vt.Send("worker", {"i": 1})],
            "jump": lambda input: seen.append("jump") or W("jumped"),
            "worker": lambda input: seen.append("worker") or None,
            "skipped": lambda input: seen.append("skipped") or None,
        },
        edges=[{"from": "__start__", "to": "start"}, {"from": "start", "to": "skipped"}],
    )
    out = run(engine).output["out"]
    assert out[:2] == ["a", "b"] and "jumped" in out
    assert "jump" in seen and "worker" in seen and "skipped" not in seen


def test_node_without_run_fails_when_it_runs():
    vt.NodeFactory.register_type("no_run_method", lambda name, config, ctx: object())
    engine = vt.GraphEngine.compile(
        {"nodes": {"n": {"type": "no_run_method"}}, "edges": [{"from": "__start__", "to": "n"}]},
        vt.NodeContext())
    with pytest.raises(AttributeError, match="run"):
        run(engine)


class TestInterrupts:
    def test_interrupt_pauses_and_resume_value_reaches_the_node(self):
        answers = []

        def ask(input):
            value = input.ctx.resume_value
            if value is None:
                raise vantorel_engine.NodeInterrupt("need approval", {"amount": 5})
            answers.append(value)
            return W(value)

        engine = engine_for({"ask": ask})
        first = run(engine, thread="hitl")
        assert first.interrupted and first.interrupt_node == "ask"
        assert "amount" in str(first.interrupt_value)
        second = engine.resume("hitl", {"ok": True})
        assert not second.interrupted and answers == [{"ok": True}]

    def test_interrupt_raised_while_iterating(self):
        def ask(input):
            yield W(1)
            raise vantorel_engine.NodeInterrupt()

        assert run(engine_for({"ask": ask})).interrupted

    def test_look_alike_is_an_ordinary_error(self):
        class NodeInterrupt(Exception):
            pass

        def ask(input):
            raise NodeInterrupt("not the package's")

        with pytest.raises(NodeInterrupt) as info:
            run(engine_for({"ask": ask}))
        assert getattr(info.value, "node_name", None) in ("ask", None)


class TestViews:
    def test_context_and_state(self):
        token = vt.CancelToken()
        seen = {}

        def look(input):
            ctx = input.ctx
            seen.update(
                thread=ctx.thread_id, mode=ctx.stream_mode, token=ctx.cancel_token,
                missing=input.state.get("no_such_channel"), names=input.state.channel_names(),
                deadline=(ctx.has_deadline, ctx.deadline_remaining_ms), cb=input.stream_cb,
                store=ctx.store,
            )
            return None

        engine = engine_for({"look": look})
        config = vt.RunConfig(thread_id="views", stream_mode=vt.StreamMode.EVENTS | vt.StreamMode.TOKENS)
        config.cancel_token = token
        engine.run(config)
        assert seen["thread"] == "views" and seen["mode"] == 3
        assert seen["token"] is token and seen["missing"] is None and "out" in seen["names"]
        assert seen["deadline"] == (False, None) and seen["cb"] is None and seen["store"] is None

    @pytest.mark.parametrize("timeout_ms", [None, 60_000, 10**13, 2**64 - 1],
                             ids=["no deadline", "a deadline", "past the clock's range", "largest"])
    def test_a_node_sees_the_callers_own_token_and_the_deadline_it_was_given(self, timeout_ms):
        """The node's cancel_token is the very token the caller attached, deadline or not; a
        time-out too long for the clock is a deadline far away, not one already passed."""
        token = vt.CancelToken()
        seen = {}

        def look(input):
            seen.update(token=input.ctx.cancel_token, remaining=input.ctx.deadline_remaining_ms)

        config = vt.RunConfig(thread_id="token")
        config.cancel_token = token
        engine_for({"look": look}).run(config, vt.RunMetadata(timeout_ms))
        assert seen["token"] is token
        if timeout_ms is None:
            assert seen["remaining"] is None
        else:
            assert seen["remaining"] > min(timeout_ms, 10**12) - 10_000

    def test_views_used_after_run_raise(self):
        kept = {}

        def keep(input):
            kept.update(input=input, state=input.state, ctx=input.ctx)
            return None

        run(engine_for({"keep": keep}))
        for use in (lambda: kept["state"].get("out"), lambda: kept["ctx"].thread_id,
                    lambda: kept["input"].state, lambda: kept["input"].ctx.step):
            with pytest.raises(RuntimeError, match="returned"):
                use()

    def test_stream_cb_delivers_and_dies_with_the_call(self):
        kept = []

        def emit(input):
            first, second = input.stream_cb, input.stream_cb
            assert first is not second
            event = vt.GraphEvent()
            event.type = vt.GraphEvent.Type.LLM_TOKEN
            event.node_name = "emit"
            event.data = {"token": "hi"}
            first(event)
            second(event)
            with pytest.raises(TypeError):
                first("not an event")
            with pytest.raises(RuntimeError):
                first(None)
            kept.append(first)
            return None

        events = []
        engine = engine_for({"emit": emit})
        engine.run_stream(vt.RunConfig(thread_id="s"), events.append)
        tokens = [e for e in events if e.type == vt.GraphEvent.Type.LLM_TOKEN]
        assert len(tokens) == 2 and tokens[0].data == {"token": "hi"}
        with pytest.raises(RuntimeError, match="returned"):
            kept[0](vt.GraphEvent())

    def test_deadline_and_messages(self):
        seen = {}

        def write(input):
            return vt.ChannelWrite("messages", [{"role": "user", "content": "hi"},
                                                {"role": "assistant", "content": "hello"}])

        def read(input):
            messages = input.state.get_messages()
            seen.update(roles=[m.role for m in messages], deadline=input.ctx.has_deadline,
                        remaining=input.ctx.deadline_remaining_ms, run_id=input.ctx.run_id)
            return None

        engine = engine_for({"write": write, "read": read},
                            edges=[{"from": "__start__", "to": "write"}, {"from": "write", "to": "read"}],
                            channels={"messages": {"reducer": "append", "default": []}})
        engine.run(vt.RunConfig(thread_id="m"), vt.RunMetadata(timeout_ms=600000, run_id="r-1"))
        assert seen["roles"] == ["user", "assistant"] and seen["run_id"] == "r-1"
        assert seen["deadline"] and 0 < seen["remaining"] <= 600000

    def test_store_is_the_installed_object(self):
        store = vt.InMemoryStore()
        found = []
        engine = engine_for({"s": lambda input: found.append(input.ctx.store) or None})
        engine.set_store(store)
        run(engine)
        assert found == [store]


class TestPythonReducersAndConditions:
    def test_reducer_is_looked_up_at_every_call(self):
        vt.ReducerRegistry.register_reducer("sum_py", lambda current, incoming: (current or 0) + incoming)
        assert "sum_py" in vt._python_reducers
        engine = engine_for(
            {"a": lambda input: [vt.ChannelWrite("total", 2), vt.ChannelWrite("total", 3)]},
            channels={"total": {"reducer": "sum_py", "default": 10}},
        )
        assert run(engine, "r1").output["total"] == 15
        vt._python_reducers["sum_py"] = lambda current, incoming: [current, incoming]
        assert run(engine, "r2").output["total"] == [[10, 2], 3]
        del vt._python_reducers["sum_py"]
        with pytest.raises(RuntimeError, match="reducer 'sum_py' is registered with the"):
            run(engine, "r3")

    @pytest.mark.parametrize("key, target", [("long", "long"), (b"short", "short")])
    def test_condition_routes(self, key, target):
        vt.ConditionRegistry.register_condition("pick", lambda state: key)
        ran = []
        engine = engine_for(
            {"a": lambda input: None, "long": lambda input: ran.append("long"),
             "short": lambda input: ran.append("short")},
            conditional_edges=[{"from": "a", "condition": "pick",
                                "routes": {"long": "long", "short": "short"}}],
        )
        run(engine)
        assert ran == [target]

    def test_condition_state_dies_with_the_call(self):
        kept = []
        vt.ConditionRegistry.register_condition("keeps", lambda state: kept.append(state) or "b")
        engine = engine_for(
            {"a": lambda input: None, "b": lambda input: None},
            conditional_edges=[{"from": "a", "condition": "keeps", "routes": {"b": "b"}}],
        )
        run(engine)
        with pytest.raises(RuntimeError, match="returned"):
            kept[0].get("out")

    def test_condition_must_return_text(self):
        vt.ConditionRegistry.register_condition("bad_pick", lambda state: 3)
        engine = engine_for(
            {"a": lambda input: None, "b": lambda input: None},
            conditional_edges=[{"from": "a", "condition": "bad_pick", "routes": {"x": "b"}}],
        )
        with pytest.raises(RuntimeError, match="Unable to cast"):
            run(engine)

    def test_registries_have_no_constructor_and_one_instance(self):
        assert vt.ReducerRegistry.instance() is vt.ReducerRegistry.instance()
        with pytest.raises(TypeError):
            vt.ReducerRegistry()
        with pytest.raises(TypeError):
            vt.ConditionRegistry.register_condition("x", 5)
