"""Graph nodes whose body is any Python function, for benchmarks that time the engine around it."""

import vantorel as v


class FnNode:
    def __init__(self, body):
        self.body = body

    def run(self, input):
        return self.body(input)


_bodies = {}
v.NodeFactory.register_type("bench_fn", lambda name, config, ctx: FnNode(_bodies[config["fn"]]))


def node(key, body):
    """The node definition of a node that runs `body`; `key` names the body within the process."""
    _bodies[key] = body
    return {"type": "bench_fn", "config": {"fn": key}}
