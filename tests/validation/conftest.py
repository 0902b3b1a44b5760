import copy

import pytest

from topology_examples import BASE

import vantorel_engine._vantorel as vt


class EchoNode:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        return None

    def get_name(self):
        return self.name


@pytest.fixture(scope="session", autouse=True)
def echo_type():
    """A Python node type every definition here may use."""
    vt.NodeFactory.register_type("echo", lambda name, config, ctx: EchoNode(name))
    return "echo"


@pytest.fixture
def base():
    return copy.deepcopy(BASE)
