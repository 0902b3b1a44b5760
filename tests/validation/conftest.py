import copy

import pytest

from topology_examples import BASE


@pytest.fixture(scope="session", autouse=True)
def echo_type(echo_node_type):
    """A Python node type every definition here may use."""
    return echo_node_type("echo")


@pytest.fixture
def base():
    return copy.deepcopy(BASE)
