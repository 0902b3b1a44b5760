import pytest


@pytest.fixture(scope="session")
def native():
    import vantorel_engine._vantorel as module

    return module


class EchoNode:
    """A Python node that writes nothing: a type for tests that need one registered."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        return None

    def get_name(self):
        return self.name


@pytest.fixture(scope="session")
def echo_node_type(native):
    """Registers EchoNode under the type name given; returns the name."""

    def register(type_name):
        native.NodeFactory.register_type(type_name, lambda name, config, ctx: EchoNode(name))
        return type_name

    return register
