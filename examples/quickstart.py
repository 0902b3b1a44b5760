"""A small agent on embedded defaults: no network, no API key.

A scripted model stands in for an LLM. The graph loops model -> tools -> model; before any tool
runs, a Python node asks a human for approval, which pauses the run (an interrupt). The answer
resumes the run from its checkpoint. Events are streamed as they happen. The resumed result's
token usage counts only the model call made after the pause (20 tokens of the two calls' 40).
"""

import json

import vantorel as v


class ScriptedModel(v.Provider):
    """Asks for the weather tool once, then answers with what the tool said."""

    def complete(self, params):
        last = params.messages[-1]
        reply = v.ChatCompletion()
        if last.role == "tool":
            reply.message = v.ChatMessage(role="assistant", content=f"Here you go: {last.content}.")
        else:
            call = v.ToolCall(id="call-1", name="weather", arguments=json.dumps({"city": "Oslo"}))
            reply.message = v.ChatMessage(role="assistant", tool_calls=[call])
        reply.usage.prompt_tokens, reply.usage.completion_tokens = 12, 8
        reply.usage.total_tokens = 20
        return reply

    def get_name(self):
        return "scripted"


class Weather:
    """A Python tool: any object with get_definition(), execute(args) and get_name()."""

    def get_definition(self):
        schema = {"type": "object", "properties": {"city": {"type": "string"}}}
        return v.ChatTool(name="weather", description="Current weather for a city", parameters=schema)

    def execute(self, args):
        return f"sunny and 21 degrees in {args['city']}"

    def get_name(self):
        return "weather"


class Approval:
    """Pauses the run until a human approves the pending tool calls."""

    def run(self, input):
        if input.ctx.resume_value is None:
            raise v.NodeInterrupt("approve tool calls?", {"tools": ["weather"]})
        if input.ctx.resume_value != "yes":
            return v.Command(goto_node=v.END_NODE)
        return None


v.NodeFactory.register_type("approval", lambda name, config, ctx: Approval())

GRAPH = {
    "name": "weather-agent",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {
        "model": {"type": "llm_call", "config": {"system_prompt": "You are a helpful assistant."}},
        "approve": {"type": "approval"},
        "tools": {"type": "tool_dispatch"},
    },
    "edges": [
        {"from": v.START_NODE, "to": "model"},
        {"from": "approve", "to": "tools"},
        {"from": "tools", "to": "model"},
    ],
    "conditional_edges": [
        {"from": "model", "condition": "has_tool_calls",
         "routes": {"true": "approve", "false": v.END_NODE}},
    ],
}


def show(event):
    if event.type == v.GraphEvent.Type.NODE_START:
        print(f"  -> {event.node_name}")
    elif event.type == v.GraphEvent.Type.INTERRUPT:
        print(f"  !! {event.node_name} asks: {event.data['reason']} {event.data['value']}")


def main():
    ctx = v.NodeContext(provider=ScriptedModel(), tools=[Weather()], model="scripted-1")
    engine = v.GraphEngine.compile(GRAPH, ctx, v.InMemoryCheckpointStore())

    config = v.RunConfig(
        thread_id="demo",
        input={"messages": [{"role": "user", "content": "What is the weather in Oslo?"}]},
        stream_mode=v.StreamMode.EVENTS,
    )
    print("run:")
    paused = engine.run_stream(config, show)
    print(f"interrupted at {paused.interrupt_node!r}: {paused.interrupt_value}")

    print("resume with 'yes':")
    done = engine.resume("demo", "yes")
    print(f"answer: {done.output['messages'][-1]['content']}")
    print(f"trace: {' -> '.join(done.execution_trace)}")
    # usage counts the resumed part only: the model call before the interrupt is in paused.usage.
    print(f"tokens: {done.usage.total_tokens}")


if __name__ == "__main__":
    main()
