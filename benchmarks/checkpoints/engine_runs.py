"""The same workload through real graph runs: a chain of nodes, each writing one of the ten
channels, so every step's checkpoint changes one channel. The in-memory store is the baseline."""

import workload
from vantorel_engine import _vantorel as v

NODES = 50


class WriteOne:
    """Writes a prepared value into one channel."""

    def __init__(self, channel, value):
        self.write = v.ChannelWrite(channel, value, v.ChannelWrite.Mode.OVERWRITE)

    def run(self, input):
        return self.write


def _factory(name, config, ctx):
    step = int(name[1:])
    return WriteOne(f"ch{step % workload.CHANNELS}", workload.value(step % workload.CHANNELS, step))


def definition():
    channels = {f"ch{i}": {"default": workload.value(i, 0)} for i in range(workload.CHANNELS)}
    nodes = {f"n{i}": {"type": "checkpoint_bench_write"} for i in range(NODES)}
    edges = [{"from": "__start__", "to": "n0"}]
    edges += [{"from": f"n{i}", "to": f"n{i + 1}"} for i in range(NODES - 1)]
    edges.append({"from": f"n{NODES - 1}", "to": "__end__"})
    return {"name": "checkpoint_bench", "channels": channels, "nodes": nodes, "edges": edges}


def run(store, thread):
    """Runs the chain once on `thread`; returns the number of checkpoints it saved."""
    v.NodeFactory.register_type("checkpoint_bench_write", _factory)
    engine = v.GraphEngine.compile(definition(), v.NodeContext(), store)
    engine.run(v.RunConfig(thread_id=thread, max_steps=NODES + 10))
    return len(engine.get_state_history(thread, 1_000_000))
