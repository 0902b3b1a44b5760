"""Lifecycle-hook overhead: one agent turn with 500 tool calls, run side by side without a hook
runtime, with a runtime whose hooks watch other phases, with before/after tool hooks whose
predicate matches nothing, and with before/after tool hooks that call a Python function.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vantorel as v  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402

CALLS = 500


class Model(v.Provider):
    def complete(self, params):
        reply = v.ChatCompletion()
        if params.messages[-1].role == "tool":
            reply.message = v.ChatMessage(role="assistant", content="done")
        else:
            calls = [v.ToolCall(id=f"c{i}", name="echo", arguments=json.dumps({"i": i}))
                     for i in range(CALLS)]
            reply.message = v.ChatMessage(role="assistant", tool_calls=calls)
        return reply

    def get_name(self):
        return "bench"


class Echo:
    def get_definition(self):
        return v.ChatTool(name="echo", description="echo", parameters={"type": "object"})

    def execute(self, args):
        return str(args["i"])

    def get_name(self):
        return "echo"


GRAPH = {
    "name": "hook-bench",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": v.START_NODE, "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [{"from": "model", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": v.END_NODE}}],
}


def hook(definition_id, phase, predicate=None):
    data = v.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = definition_id, "noop", phase
    if predicate is not None:
        data.predicate = predicate
    return v.HookDefinition.create(data)


def never():
    p = v.HookPredicate()
    p.kind, p.field, p.pointer, p.value = (
        v.HookPredicateKind.Equals, v.RuntimeEventField.DataPointer, "/tool", "other")
    return p


def engine_with(definitions):
    ctx = v.NodeContext(provider=Model(), model="m")
    ctx._pytools = [Echo()]
    engine = v.GraphEngine.compile(GRAPH, ctx)
    if definitions is not None:
        engine.set_hook_runtime(v.create_hook_runtime(definitions, {"noop": lambda *a: None}))
    return engine


def main() -> None:
    print_build_info()
    P = v.HookPhase
    engines = {
        "no hook runtime": engine_with(None),
        "hooks on other phases": engine_with([hook("f", P.RunFailed), hook("c", P.RunCancelled)]),
        "tool hooks, predicate false": engine_with(
            [hook("b", P.BeforeToolExecution, never()), hook("a", P.AfterToolExecution, never())]),
        "tool hooks calling Python": engine_with(
            [hook("b", P.BeforeToolExecution), hook("a", P.AfterToolExecution)]),
    }
    config = v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "go"}]})
    for engine in engines.values():
        assert engine.run(config).output["messages"][-1]["content"] == "done"
    report(f"one agent turn with {CALLS} tool calls",
           {name: best_of(lambda e=engine: e.run(config), repeat=5) for name, engine in engines.items()},
           baseline="no hook runtime")


if __name__ == "__main__":
    main()
