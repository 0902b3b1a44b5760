"""The engine variant: each scenario compiled once and run through GraphEngine.run."""

import vantorel as v

import workload


def compile_chain(n, extra_channels=None, store=False):
    return v.GraphEngine.compile(workload.chain_graph(n, extra_channels), v.NodeContext(),
                                 v.InMemoryCheckpointStore() if store else None)


def chain_config(n, input=None):
    return v.RunConfig(thread_id="bench", input=input or {}, max_steps=n + 1)


def run_chain(engine, config):
    return engine.run(config)


def compile_fan_out(n, workers):
    engine = v.GraphEngine.compile(workload.fan_out_graph(n), v.NodeContext())
    engine.set_worker_count(workers)
    return engine


def run_fan_out(engine):
    return engine.run(v.RunConfig(thread_id="bench", max_steps=5))


def compile_agent(turns):
    ctx = v.NodeContext(provider=workload.ScriptedModel(turns), tools=[workload.Lookup()],
                        model="scripted")
    return v.GraphEngine.compile(workload.AGENT_GRAPH, ctx)


def agent_config(transcript):
    return v.RunConfig(thread_id="bench", input={"messages": transcript}, max_steps=50)


def run_agent(engine, config):
    return engine.run(config)


def compile_py_agent(turns, read="get"):
    return v.GraphEngine.compile(workload.py_agent_graph(turns, read), v.NodeContext())
