import json

import pytest

import vantorel_engine as v

from engine_graphs import chain, compile_graph


class Scripted(v.Provider):
    """Answers with the scripted replies in turn and records what it was asked."""

    def __init__(self, *replies):
        super().__init__()
        self.replies = list(replies)
        self.seen = []

    def complete(self, params):
        self.seen.append(params)
        reply = v.ChatCompletion()
        reply.message = self.replies.pop(0)
        reply.usage.prompt_tokens, reply.usage.completion_tokens, reply.usage.total_tokens = 3, 2, 5
        return reply

    def get_name(self):
        return "scripted"


def asks_for(tool, **args):
    call = v.ToolCall(id=f"call-{tool}", name=tool, arguments=json.dumps(args))
    return v.ChatMessage(role="assistant", tool_calls=[call])


def says(text):
    return v.ChatMessage(role="assistant", content=text)


class Adder:
    def get_definition(self):
        return v.ChatTool(name="add", description="Adds two numbers",
                          parameters={"type": "object", "properties": {"a": {}, "b": {}}})

    def execute(self, args):
        return str(args["a"] + args["b"])

    def get_name(self):
        return "add"


AGENT = {
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call", "config": {"system_prompt": "Be brief."}},
              "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [{"from": "model", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": "__end__"}}],
}


def test_agent_loop_runs_model_tools_model():
    model = Scripted(asks_for("add", a=2, b=3), asks_for("nope"), says("2 + 3 = 5"))
    engine = compile_graph(AGENT, ctx=v.NodeContext(provider=model, tools=[Adder()], model="m"))
    usage = v.UsageAccumulator()
    cfg = v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "2+3?"}]})
    cfg.usage = usage
    result = engine.run(cfg)

    messages = result.output["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant", "tool", "assistant"]
    assert messages[2]["content"] == "5" and messages[2]["tool_call_id"] == "call-add"
    assert "no tool named 'nope'" in messages[4]["content"]
    assert messages[-1]["content"] == "2 + 3 = 5"
    assert result.execution_trace == ["model", "tools", "model", "tools", "model"]
    assert (result.usage.total_tokens, usage.snapshot().total_tokens) == (15, 15)

    first = model.seen[0]
    assert first.model == "m"
    assert [m.role for m in first.messages] == ["system", "user"]
    assert [t.name for t in first.tools] == ["add"]


def test_listed_tool_names_are_checked_by_compile_not_validate():
    named = json.loads(json.dumps(AGENT))
    named["nodes"]["model"]["config"]["tools"] = ["add", "missing"]
    assert v.validate(named)
    with pytest.raises(ValueError, match="lists tool 'missing'"):
        compile_graph(named, ctx=v.NodeContext(provider=Scripted(), tools=[Adder()]))


def test_tool_arguments_nested_too_deep_are_refused():
    # Arguments nested 70,000 deep once overflowed the stack while being copied.
    deep = "[" * 70000 + "]" * 70000
    call = v.ToolCall(id="c1", name="add", arguments='{"a": %s}' % deep)
    model = Scripted(v.ChatMessage(role="assistant", tool_calls=[call]), says("done"))
    engine = compile_graph(AGENT, ctx=v.NodeContext(provider=model, tools=[Adder()]))
    result = engine.run(v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "?"}]}))
    tool_reply = result.output["messages"][2]
    assert tool_reply["role"] == "tool" and "more than 1000 levels deep" in tool_reply["content"]


class RawBytes(Adder):
    def execute(self, args):
        return b"caf\xe9"


class StreamsBytes(Scripted):
    def complete_stream(self, params, on_chunk):
        on_chunk(b"caf\xe9")
        return self.complete(params)


# Text that is not UTF-8, from a tool or from a Python provider, was stored, and then no read of
# the thread's state could decode it (or a durable store failed with its JSON library's words).
# Each row: the model, the tools, whether the run streams, the error, and the roles stored.
NOT_UTF8 = {
    "tool output": (lambda: Scripted(asks_for("add", a=1, b=2), says("done")), [RawBytes()], False,
                    "tool 'add' returned text that is not valid UTF-8", ["user", "assistant"]),
    "provider content": (lambda: Scripted(v.ChatMessage(role="assistant", content=b"caf\xe9")), [],
                         False, r"provider 'scripted' returned message\.content that is not valid UTF-8",
                         ["user"]),
    "provider tool-call arguments": (
        lambda: Scripted(v.ChatMessage(role="assistant", tool_calls=[
            v.ToolCall(id="c1", name="add", arguments=b'{"a": "caf\xe9"}')])),
        [Adder()], False,
        r"provider 'scripted' returned message\.tool_calls\[0\]\.arguments that is not valid UTF-8",
        ["user"]),
    "provider stream chunk": (lambda: StreamsBytes(says("done")), [], True,
                              "provider 'scripted' returned a streamed chunk that is not valid UTF-8",
                              ["user"]),
}


@pytest.mark.parametrize("store_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("case", NOT_UTF8)
def test_text_that_is_not_utf8_is_refused(case, store_kind, tmp_path):
    model, tools, streamed, error, stored = NOT_UTF8[case]
    store = (v.InMemoryCheckpointStore() if store_kind == "memory"
             else v.SqliteCheckpointStore(str(tmp_path / "c.db")))
    engine = v.GraphEngine.compile(AGENT, v.NodeContext(provider=model(), tools=tools), store)
    config = v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "?"}]})
    with pytest.raises(ValueError, match=error):
        engine.run_stream(config, lambda event: None) if streamed else engine.run(config)
    messages = engine.get_state("t")["channels"]["messages"]["value"]
    assert [m["role"] for m in messages] == stored


@pytest.mark.parametrize("messages, reducer, system_prompt, error", [
    ("What is 2+2?", "append", "Be brief.", r'its item 0 is not one: "What is 2\+2\?"'),
    ("What is 2+2?", "overwrite", "Be brief.", r'holds string "What is 2\+2\?"'),
    ([42], "append", "Be brief.", r"its item 0 is not one: 42"),
    ([{"role": "user", "content": "hi"}, {"role": 5, "content": "hi"}], "append", None,
     r'its item 1 is not one: \{"role":5'),
    ([], "append", None, r"holds none and the node has no system_prompt"),
])
def test_llm_call_refuses_messages_it_cannot_send(messages, reducer, system_prompt, error):
    model = Scripted(says("unused"))
    definition = json.loads(json.dumps(AGENT))
    definition["channels"]["messages"]["reducer"] = reducer
    definition["nodes"]["model"]["config"].pop("system_prompt")
    if system_prompt:
        definition["nodes"]["model"]["config"]["system_prompt"] = system_prompt
    engine = compile_graph(definition, ctx=v.NodeContext(provider=model, tools=[]))
    with pytest.raises(ValueError, match=r"node 'model' reads the channel 'messages' .*" + error):
        engine.run(v.RunConfig(thread_id="t", input={"messages": messages}))
    assert model.seen == []


def test_llm_tokens_stream_through_run_stream():
    engine = compile_graph(AGENT, ctx=v.NodeContext(provider=Scripted(says("hello")), tools=[]))
    tokens = []

    def on_event(event):
        if event.type == v.GraphEvent.Type.LLM_TOKEN:
            tokens.append((event.node_name, event.data["token"]))

    engine.run_stream(v.RunConfig(thread_id="t", stream_mode=v.StreamMode.TOKENS), on_event)
    assert tokens == [("model", "hello")]


def test_token_budget_stops_further_model_calls():
    model = Scripted(asks_for("add", a=1, b=1), says("unreachable"))
    engine = compile_graph(AGENT, ctx=v.NodeContext(provider=model, tools=[Adder()]))
    token = v.CancelToken()
    cfg = v.RunConfig(thread_id="t")
    cfg.model_token_budget = 5
    with pytest.raises(RuntimeError, match="token budget of 5") as caught:
        engine.run(cfg, v.RunMetadata(budget_cancel_token=token))
    assert caught.value.node_name == "model"
    assert token.is_cancelled()
    assert len(model.seen) == 1


@pytest.mark.parametrize("answer, route", [("billing", "bill"), ("It is about Support.", "help"),
                                           ("no idea", "help")])
def test_intent_classifier_routes_on_the_model_answer(fn, answer, route):
    seen = []
    engine = compile_graph({
        "nodes": {
            "classify": {"type": "intent_classifier",
                         "config": {"intents": {"billing": "money questions",
                                                "support": "anything else"},
                                    "default_intent": "support"}},
            "bill": fn(lambda i: seen.append("bill")),
            "help": fn(lambda i: seen.append("help")),
        },
        "edges": [{"from": "__start__", "to": "classify"}],
        "conditional_edges": [{"from": "classify", "condition": "route_channel",
                               "routes": {"billing": "bill", "support": "help"}}],
    }, ctx=v.NodeContext(provider=Scripted(says(answer))))
    result = engine.run(v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert seen == [route]
    assert result.output["route"] in ("billing", "support")


def test_resume_if_exists_continues_the_thread_state(fn):
    engine = compile_graph({
        "channels": {"log": {"reducer": "append"}},
        "nodes": {"a": fn(lambda i: [v.ChannelWrite("log", len(i.state.get("log")))])},
        "edges": chain("a"),
    })
    engine.run(v.RunConfig(thread_id="t", input={"log": "first"}))
    cfg = v.RunConfig(thread_id="t", input={"log": "second"}, resume_if_exists=True)
    assert engine.run(cfg).output["log"] == ["first", 1, "second", 3]
    fresh = v.RunConfig(thread_id="t", input={"log": "again"})
    assert engine.run(fresh).output["log"] == ["again", 1]


def test_node_cache_replays_pure_nodes(fn):
    calls = []

    def pure(i):
        calls.append(1)
        return [v.ChannelWrite("y", i.state.get("x") * 2)]

    engine = compile_graph({"nodes": {"pure": fn(pure)}, "edges": chain("pure")})
    engine.set_node_cache_enabled("pure", True, v.CacheScope.Reusable)
    for _ in range(3):
        assert engine.run(v.RunConfig(thread_id="t", input={"x": 4})).output["y"] == 8
    assert len(calls) == 1
    stats = engine.node_cache_stats()
    assert (stats["size"], stats["hits"], stats["misses"]) == (1, 2, 1)

    engine.set_node_cache_enabled("pure", True)  # entries of one execution serve only it
    engine.run(v.RunConfig(thread_id="t", input={"x": 4}))
    assert len(calls) == 2
    engine.clear_node_cache()
    assert engine.node_cache_stats()["size"] == 0


def test_reusable_cache_entries_stay_with_their_owner_scope(fn):
    calls = []

    def pure(i):
        calls.append(i.state.get("x"))
        return [v.ChannelWrite("y", len(calls))]

    engine = compile_graph({"nodes": {"pure": fn(pure)}, "edges": chain("pure")})
    engine.set_node_cache_enabled("pure", True, v.CacheScope.Reusable)

    def run_as(owner):
        return engine.run(v.RunConfig(thread_id="t", input={"x": 1}),
                          v.RunMetadata(owner_scope=owner)).output["y"]

    # Every owner gets a result of its own; only acme's second run is served from the cache.
    assert [run_as(o) for o in ("acme", "globex", "acme", "", "1:acme")] == [1, 2, 1, 3, 4]
    assert engine.node_cache_stats()["hits"] == 1
