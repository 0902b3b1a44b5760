"""The baseline: the same node functions, provider and tool called directly from Python."""

import json

import vantorel as v

import workload
from python_nodes import FnNode


class State:
    def __init__(self, values):
        self.values = values

    def get(self, channel):
        return self.values.get(channel)


class Input:
    def __init__(self, values):
        self.state = State(values)


def run_chain(n):
    node = FnNode(workload.trivial)
    input = Input({})
    for _ in range(n):
        node.run(input)


def run_fan_out(n):
    result = workload.split(n)(Input({}))
    node = FnNode(workload.work)
    for send in result.sends:
        node.run(Input(send.input))


def run_agent(turns, transcript):
    """The model and tool calls of the agent loop, with the transcript handed over as the
    provider's messages each turn."""
    model = workload.ScriptedModel(turns)
    tool = workload.Lookup()
    messages = [v.ChatMessage(role=m["role"], content=m["content"]) for m in transcript]
    while True:
        reply = model.complete(v.CompletionParams(model="scripted", messages=messages))
        messages.append(reply.message)
        if not reply.message.tool_calls:
            return
        for call in reply.message.tool_calls:
            output = tool.execute(json.loads(call.arguments))
            messages.append(v.ChatMessage(role="tool", content=output, tool_call_id=call.id))


def run_agent_on_list(turns, history):
    """The same model and tool over a Python list of ChatMessage kept across turns and appended
    to in place, as a plain-Python agent loop keeps its conversation."""
    model = workload.ScriptedModel(turns)
    tool = workload.Lookup()
    messages = list(history)
    while True:
        reply = model.complete(v.CompletionParams(model="scripted", messages=messages))
        messages.append(reply.message)
        if not reply.message.tool_calls:
            return messages
        for call in reply.message.tool_calls:
            output = tool.execute(json.loads(call.arguments))
            messages.append(v.ChatMessage(role="tool", content=output, tool_call_id=call.id))
