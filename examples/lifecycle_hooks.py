"""A host hook that refuses one tool: no network, no API key.

A scripted model asks for two tool calls. A mandatory BeforeToolExecution hook lets "weather"
through and refuses "delete_file", which blocks the run before that tool ever runs. A second,
observational hook logs every tool result.
"""

import json

import vantorel as v


class ScriptedModel(v.Provider):
    def complete(self, params):
        reply = v.ChatCompletion()
        calls = [v.ToolCall(id="c1", name="weather", arguments=json.dumps({"city": "Oslo"})),
                 v.ToolCall(id="c2", name="delete_file", arguments=json.dumps({"path": "/etc"}))]
        reply.message = v.ChatMessage(role="assistant", tool_calls=calls)
        return reply

    def get_name(self):
        return "scripted"


class Tool:
    def __init__(self, name, result):
        self.name, self.result = name, result

    def get_definition(self):
        return v.ChatTool(name=self.name, description=self.name, parameters={"type": "object"})

    def execute(self, args):
        return self.result

    def get_name(self):
        return self.name


GRAPH = {
    "name": "guarded-agent",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": v.START_NODE, "to": "model"}, {"from": "model", "to": "tools"},
              {"from": "tools", "to": v.END_NODE}],
}


def hook(definition_id, target, phase, **fields):
    data = v.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = definition_id, target, phase
    for name, value in fields.items():
        setattr(data, name, value)
    return v.HookDefinition.create(data)


def only_tool(name):
    predicate = v.HookPredicate()
    predicate.kind = v.HookPredicateKind.Equals
    predicate.field = v.RuntimeEventField.DataPointer
    predicate.pointer = "/tool"
    predicate.value = name
    return predicate


def refuse(hook_input, event_type, data):
    raise PermissionError(f"{data['tool']} is not allowed here")


def log_result(hook_input, event_type, data):
    print(f"  [{event_type}] {data['tool']} -> {data['output']}")


def main():
    tools = [Tool("weather", "sunny"), Tool("delete_file", "deleted")]
    ctx = v.NodeContext(provider=ScriptedModel(), tools=tools, model="scripted-1")
    engine = v.GraphEngine.compile(GRAPH, ctx)

    definitions = [
        hook("no-deletes", "refuse", v.HookPhase.BeforeToolExecution,
             predicate=only_tool("delete_file")),
        hook("log-results", "log", v.HookPhase.AfterToolExecution,
             delivery=v.HookDelivery.DurableObservational),
    ]
    print(definitions[0].serialize_canonical())
    engine.set_hook_runtime(
        v.create_hook_runtime(definitions, {"refuse": refuse, "log": log_result}, timeout_ms=2000))

    config = v.RunConfig(thread_id="demo", input={"messages": [{"role": "user", "content": "hi"}]})
    try:
        engine.run(config)
    except v.HookBoundaryBlocked as blocked:
        print(f"blocked: {blocked}")


if __name__ == "__main__":
    main()
