"""The shared input of the run-loop scenarios: node functions, graphs and a large transcript."""

import json

import vantorel as v


def trivial(input):
    """The trivial node: one write, nothing read."""
    return [v.ChannelWrite("count", 1)]


def split(n):
    def run(input):
        return v.NodeResult(sends=[v.Send("work", {"item": i}) for i in range(n)])
    return run


def work(input):
    return [v.ChannelWrite("results", input.state.get("item"))]


class FnNode:
    def __init__(self, body):
        self.body = body

    def run(self, input):
        return self.body(input)


_bodies = {}
v.NodeFactory.register_type("bench_fn", lambda name, config, ctx: FnNode(_bodies[config["fn"]]))


def node(key, body):
    _bodies[key] = body
    return {"type": "bench_fn", "config": {"fn": key}}


def chain_graph(n, extra_channels=None):
    names = [f"n{i}" for i in range(n)]
    path = ["__start__", *names, "__end__"]
    channels = {"count": {"reducer": "overwrite"}}
    channels.update(extra_channels or {})
    return {
        "name": f"chain-{n}",
        "channels": channels,
        "nodes": {name: node("trivial", trivial) for name in names},
        "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])],
    }


def fan_out_graph(n):
    return {
        "name": f"fan-out-{n}",
        "channels": {"results": {"reducer": "append"}},
        "nodes": {"split": node(f"split{n}", split(n)), "work": node("work", work)},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "work", "to": "__end__"}],
    }


def transcript(n=1000):
    messages = []
    for i in range(n):
        messages.append({"role": ("user", "assistant")[i % 2],
                         "content": f"Message {i}: the quick brown fox jumps over the lazy dog. " * 3})
    return messages


class ScriptedModel(v.Provider):
    """Asks for a tool on each turn until `turns` tool results are in, then answers."""

    def __init__(self, turns):
        super().__init__()
        self.turns = turns

    def complete(self, params):
        tool_results = sum(1 for m in params.messages[-2 * self.turns:] if m.role == "tool")
        reply = v.ChatCompletion()
        if tool_results >= self.turns:
            reply.message = v.ChatMessage(role="assistant", content="done")
        else:
            call = v.ToolCall(id=f"call-{tool_results}", name="lookup", arguments='{"q": "x"}')
            reply.message = v.ChatMessage(role="assistant", tool_calls=[call])
        return reply

    def get_name(self):
        return "scripted"


class Lookup:
    def get_definition(self):
        return v.ChatTool(name="lookup", description="Looks something up",
                          parameters={"type": "object", "properties": {"q": {"type": "string"}}})

    def execute(self, args):
        return "found " + json.dumps(args)

    def get_name(self):
        return "lookup"


AGENT_GRAPH = {
    "name": "agent",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [{"from": "model", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": "__end__"}}],
}
