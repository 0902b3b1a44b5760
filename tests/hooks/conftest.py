import pytest

from hook_helpers import AGENT, Adder, ToolCallingModel

import vantorel_engine as v


@pytest.fixture
def agent():
    """`make(calls)` compiles the agent graph whose model asks for `calls`; returns (engine, log)."""

    def make(calls=(("add", {"a": 2, "b": 3}),)):
        log = []
        ctx = v.NodeContext(provider=ToolCallingModel(list(calls)), model="m")
        ctx._pytools = [Adder(log)]
        engine = v.GraphEngine.compile(AGENT, ctx, v.InMemoryCheckpointStore())
        return engine, log

    return make
