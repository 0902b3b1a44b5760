import itertools

import pytest

import vantorel_engine as v

_bodies = {}
_names = itertools.count()


class FnNode:
    """A graph node whose run() calls a plain function registered under config["fn"]."""

    def __init__(self, name, config):
        self.name = name
        self.fn = _bodies[config["fn"]]

    def run(self, input):
        return self.fn(input)

    def get_name(self):
        return self.name


v.NodeFactory.register_type("py_fn", lambda name, config, ctx: FnNode(name, config))


@pytest.fixture
def fn():
    """Registers node bodies: `key = fn(body)` gives the node spec that runs `body`."""
    registered = []

    def register(body):
        key = f"fn{next(_names)}"
        _bodies[key] = body
        registered.append(key)
        return {"type": "py_fn", "config": {"fn": key}}

    yield register
    for key in registered:
        _bodies.pop(key, None)
