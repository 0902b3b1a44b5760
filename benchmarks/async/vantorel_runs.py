"""The same requests as concurrent run_async runs of one two-node engine: a Python node that
prepares the tool call, then tool_dispatch running an AsyncTool on the tool thread pool."""

import asyncio

import vantorel_engine as v
import workload


class Prepare:
    def __init__(self, name, config):
        self.name = name

    def run(self, input):
        request_id = int(input.ctx.thread_id)
        return [v.ChannelWrite("messages", [workload.prepare(request_id)])]


class Lookup(v.AsyncTool):
    name = "lookup"

    def execute(self, args):
        return workload.lookup(args)


v.NodeFactory.register_type("bench_prepare", lambda name, config, ctx: Prepare(name, config))


def build_engine():
    definition = {
        "name": "async_bench",
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"prepare": {"type": "bench_prepare"}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "prepare"}, {"from": "prepare", "to": "tools"},
                  {"from": "tools", "to": "__end__"}],
    }
    engine = v.GraphEngine.compile(definition, v.NodeContext(tools=[Lookup()]))
    # The host widens the tool's contract: calls of different requests may overlap.
    registry = v.ToolExecutionPolicyRegistry()
    policy = v.ToolExecutionPolicy()
    policy.concurrency = v.ToolConcurrency.Reentrant
    registry.upsert("lookup", policy)
    engine.set_tool_execution_controller(v.ToolExecutionController(registry))
    return engine


async def all_requests(engine, n: int) -> list:
    results = await asyncio.gather(
        *(engine.run_async(v.RunConfig(thread_id=str(i))) for i in range(n)))
    return [r.output["messages"][-1]["content"] for r in results]


def run(engine, n: int) -> list:
    return asyncio.run(all_requests(engine, n))
