"""Definitions, a scripted tool-calling model and the agent graph for the hook tests."""

import json

import vantorel_engine as v


def definition(target, phase, definition_id=None, **fields):
    """A created HookDefinition; `fields` set further HookDefinitionData attributes."""
    data = v.HookDefinitionData()
    data.definition_id = definition_id or f"{target}-{phase.name}"
    data.target_id = target
    data.phase = phase
    for name, value in fields.items():
        setattr(data, name, value)
    return v.HookDefinition.create(data)


class ToolCallingModel(v.Provider):
    """Asks for `calls` (tool name, arguments) in one turn, then answers with the tool results."""

    def __init__(self, calls):
        super().__init__()
        self.calls = calls

    def complete(self, params):
        reply = v.ChatCompletion()
        if params.messages[-1].role == "tool":
            results = [m.content for m in params.messages if m.role == "tool"]
            reply.message = v.ChatMessage(role="assistant", content=" | ".join(results))
        else:
            tool_calls = [
                v.ToolCall(id=f"call-{i}", name=name, arguments=json.dumps(args))
                for i, (name, args) in enumerate(self.calls)
            ]
            reply.message = v.ChatMessage(role="assistant", tool_calls=tool_calls)
        return reply

    def get_name(self):
        return "tool-calling"


class Adder:
    def __init__(self, log):
        self.log = log

    def get_definition(self):
        return v.ChatTool(name="add", description="Adds a and b", parameters={"type": "object"})

    def execute(self, args):
        self.log.append(("tool", "add", args))
        return str(args["a"] + args["b"])

    def get_name(self):
        return "add"


AGENT = {
    "name": "hooked-agent",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [
        {"from": v.START_NODE, "to": "model"},
        {"from": "tools", "to": "model"},
    ],
    "conditional_edges": [
        {"from": "model", "condition": "has_tool_calls",
         "routes": {"true": "tools", "false": v.END_NODE}},
    ],
}


def user_turn(text="add 2 and 3", thread_id="t1"):
    return v.RunConfig(thread_id=thread_id, input={"messages": [{"role": "user", "content": text}]})
