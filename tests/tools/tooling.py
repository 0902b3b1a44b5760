"""Graphs and tools shared by the tool, gate and asyncio suites."""

import json
import threading

import vantorel_engine as v


def tool_graph(name="tools"):
    """One tool_dispatch node that answers the tool calls of the last message."""
    return {
        "name": name,
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}],
    }


def asking(*calls):
    """Run input whose last message asks for `calls`, each (tool name, argument dict)."""
    return {
        "messages": [{
            "role": "assistant",
            "content": "",
            "tool_calls": [
                {"id": f"c{i}", "name": name, "arguments": json.dumps(args)}
                for i, (name, args) in enumerate(calls)
            ],
        }]
    }


def replies(result):
    """The contents of the tool messages a run appended."""
    return [m["content"] for m in result.output["messages"] if m.get("role") == "tool"]


def reentrant(*names):
    """A controller under which the named tools may overlap freely."""
    registry = v.ToolExecutionPolicyRegistry()
    for name in names:
        policy = v.ToolExecutionPolicy()
        policy.concurrency = v.ToolConcurrency.Reentrant
        registry.upsert(name, policy)
    return v.ToolExecutionController(registry)


class RecordingTool:
    """A plain (inline) tool that records the thread and the arguments of each call."""

    def __init__(self, name="echo", result=None):
        self.name = name
        self.result = result
        self.calls = []
        self.threads = []

    def get_name(self):
        return self.name

    def get_definition(self):
        return v.ChatTool(self.name, "records its calls", {"type": "object"})

    def execute(self, args):
        self.calls.append(args)
        self.threads.append(threading.get_ident())
        return json.dumps(args) if self.result is None else self.result


class RecordingAsyncTool(v.AsyncTool, RecordingTool):
    """The same tool, marked to run on the tool thread pool."""

    def __init__(self, name="echo", result=None, gate=None):
        RecordingTool.__init__(self, name, result)
        self.gate = gate

    def execute(self, args):
        if self.gate is not None:
            self.gate.wait(30)
        return RecordingTool.execute(self, args)


def compile_tools(*tools, store=True, controller=None):
    engine = v.GraphEngine.compile(
        tool_graph(), v.NodeContext(tools=list(tools)),
        v.InMemoryCheckpointStore() if store else None,
    )
    if controller is not None:
        engine.set_tool_execution_controller(controller)
    return engine
