"""What a marked block of the documents may ask for, by name.

Each fixture gets the namespace the document's blocks run in and the addresses of the loopback
services the test started; it puts names into the namespace or files into the working directory,
and may return replacements for the block's text (an address the document shows, for the
service's real one).
"""

from __future__ import annotations

import json
import pathlib

import vantorel as v

MCP_SERVER = pathlib.Path(__file__).resolve().parents[1] / "mcp" / "server.py"


class ScriptedModel(v.Provider):
    """Stands in for a real model: asked about the weather, it calls the tool `weather` (with the
    tools `weather` and `delete_file` on offer, it calls both); given tool results, it sums them
    up; otherwise it answers with the last message."""

    def complete(self, params):
        last = params.messages[-1]
        answer = v.ChatCompletion()
        if last.role == "tool":
            answer.message = v.ChatMessage(role="assistant", content=f"It is {last.content}.")
        elif "weather" in last.content:
            offered = {tool.name for tool in params.tools}
            calls = [v.ToolCall(id="call-1", name="weather", arguments=json.dumps({"city": "Oslo"}))]
            if "delete_file" in offered:
                calls.append(v.ToolCall(id="call-2", name="delete_file",
                                        arguments=json.dumps({"path": "forecast.txt"})))
            answer.message = v.ChatMessage(role="assistant", tool_calls=calls)
        else:
            answer.message = v.ChatMessage(role="assistant", content=f"You said: {last.content}")
        answer.usage.prompt_tokens, answer.usage.completion_tokens = 10, 5
        answer.usage.total_tokens = 15
        return answer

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


AGENT_GRAPH = {
    "name": "agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": v.START_NODE, "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [{"from": "model", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": v.END_NODE}}],
}


def model(ns, services):
    """`model`: a provider that needs no network."""
    ns["model"] = ScriptedModel()


def agent_graph(ns, services):
    """`graph`: a model and tool loop."""
    ns["graph"] = json.loads(json.dumps(AGENT_GRAPH))


def tool_engine(ns, services):
    """`engine` running the model and tool loop with the tools `weather` and `delete_file`, and a
    `config` that asks it about the weather."""
    context = v.NodeContext(provider=ScriptedModel(), model="scripted",
                            tools=[Tool("weather", "sunny"), Tool("delete_file", "deleted")])
    ns["engine"] = v.GraphEngine.compile(AGENT_GRAPH, context, v.InMemoryCheckpointStore())
    ns["config"] = v.RunConfig(thread_id="doc", input={
        "messages": [{"role": "user", "content": "What is the weather in Oslo?"}]})


class Reviewer:
    def run(self, input):
        return v.ChannelWrite("messages", {"role": "assistant", "content": "Reviewed."})


def review_graph(ns, services):
    """`graph`: one Python node, `reviewer`, that needs nothing from the NodeContext."""
    v.NodeFactory.register_type("doc_reviewer", lambda name, config, ctx: Reviewer())
    ns["graph"] = {
        "name": "review",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"reviewer": {"type": "doc_reviewer"}},
        "edges": [{"from": v.START_NODE, "to": "reviewer"}, {"from": "reviewer", "to": v.END_NODE}],
    }


def token(ns, services):
    """`token`: a made-up secret."""
    ns["token"] = "doc-token-4242"


class MyClient:
    def chat(self, model, messages):
        return f"{model} heard {messages[-1][1]!r}"


def my_client(ns, services):
    """`my_client`: a chat client with `chat(model, [(role, text), ...])`."""
    ns["my_client"] = MyClient()


def mcp_server(ns, services):
    """`server.py` in the working directory: the MCP test server over stdio."""
    pathlib.Path("server.py").write_text(
        "import runpy, sys\n"
        f"sys.argv = [{str(MCP_SERVER)!r}, 'stdio']\n"
        f"runpy.run_path({str(MCP_SERVER)!r}, run_name='__main__')\n")


def a2a_agent(ns, services):
    """The A2A test agent, where the block shows http://127.0.0.1:8000."""
    return {"http://127.0.0.1:8000": services["a2a_agent"]}


FIXTURES = {f.__name__: f for f in (model, agent_graph, tool_engine, review_graph, token, my_client,
                                    mcp_server, a2a_agent)}
# Fixtures that need a service the test starts, by the name of the pytest fixture that starts it.
SERVICES = {"a2a_agent": "a2a_agent_url"}
