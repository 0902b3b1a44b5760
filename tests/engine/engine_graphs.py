"""Small helpers for building test graphs."""

import vantorel_engine as v


def chain(*names):
    """Edges __start__ -> names[0] -> ... -> __end__."""
    path = ["__start__", *names, "__end__"]
    return [{"from": a, "to": b} for a, b in zip(path, path[1:])]


def compile_graph(definition, store=True, ctx=None):
    return v.GraphEngine.compile(
        definition, ctx or v.NodeContext(), v.InMemoryCheckpointStore() if store else None
    )
