"""The shared input of the run-loop scenarios: node functions, graphs and a large transcript."""

import json

import vantorel as v
from python_nodes import node


def trivial(input):
    """The trivial node: one write, nothing read."""
    return [v.ChannelWrite("count", 1)]


def split(n):
    def run(input):
        return v.NodeResult(sends=[v.Send("work", {"item": i}) for i in range(n)])
    return run


def work(input):
    return [v.ChannelWrite("results", input.state.get("item"))]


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


def transcript_messages(n):
    """The transcript as ChatMessage objects, as a plain-Python loop keeps it."""
    return [v.ChatMessage(role=m["role"], content=m["content"]) for m in transcript(n)]


class PyModelNode:
    """The model step written in Python: reads the whole conversation, asks the provider."""

    def __init__(self, provider):
        self.provider = provider

    def run(self, input):
        params = v.CompletionParams(model="scripted", messages=input.state.get_messages())
        reply = self.provider.complete(params)
        message = {"role": "assistant", "content": reply.message.content}
        if reply.message.tool_calls:
            message["tool_calls"] = [{"id": c.id, "name": c.name, "arguments": c.arguments}
                                     for c in reply.message.tool_calls]
        return [v.ChannelWrite("messages", message)]


def whole_list_last(state):
    return state.get("messages")[-1]


def newest_item(state):
    return state.get_last("messages")[0]


class PyToolNode:
    """The tool step written in Python: reads the channel's last message, runs its tool calls."""

    def __init__(self, tool, last_message):
        self.tool = tool
        self.last_message = last_message

    def run(self, input):
        last = self.last_message(input.state)
        return [v.ChannelWrite("messages", {"role": "tool", "tool_call_id": call["id"],
                                            "content": self.tool.execute(json.loads(call["arguments"]))})
                for call in last["tool_calls"]]


def route_tools(last_message):
    def route(state):
        return "true" if last_message(state).get("tool_calls") else "false"
    return route


# How the Python nodes and the condition read the last message: the whole list through get(), or
# only the newest item through get_last().
LAST_MESSAGE_READS = {"get": whole_list_last, "get_last": newest_item}

for _read, _last_message in LAST_MESSAGE_READS.items():
    v.ConditionRegistry.register_condition(f"bench_has_tool_calls_{_read}", route_tools(_last_message))


def py_agent_graph(turns, read="get"):
    model_key, tools_key = f"py_model{turns}", f"py_tools{turns}_{read}"
    last_message = LAST_MESSAGE_READS[read]
    v.NodeFactory.register_type(model_key, lambda name, config, ctx: PyModelNode(ScriptedModel(turns)))
    v.NodeFactory.register_type(tools_key, lambda name, config, ctx: PyToolNode(Lookup(), last_message))
    return {
        "name": "py-agent",
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"model": {"type": model_key}, "tools": {"type": tools_key}},
        "edges": [{"from": "__start__", "to": "model"}, {"from": "tools", "to": "model"}],
        "conditional_edges": [{"from": "model", "condition": f"bench_has_tool_calls_{read}",
                               "routes": {"true": "tools", "false": "__end__"}}],
    }


AGENT_GRAPH = {
    "name": "agent",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [{"from": "model", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": "__end__"}}],
}
