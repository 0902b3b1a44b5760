import pytest

import vantorel_engine._vantorel as vt


@pytest.fixture(scope="session", autouse=True)
def registered(echo_node_type):
    """Python node types, a reducer and a condition in the process-wide registries."""
    echo_node_type("program_echo")
    vt.ReducerRegistry.register_reducer("program_sum", lambda current, incoming: (current or 0) + incoming)
    vt.ConditionRegistry.register_condition("program_route", lambda state: "done")
    vt.NodeFactory.register_type("program_count", lambda name, config, ctx: Count(name))


class Count:
    """Adds one to the channel `n`."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        return vt.ChannelWrite("n", (input.state.get("n") or 0) + 1)

    def get_name(self):
        return self.name


@pytest.fixture
def registry():
    return (
        vt.ProgramRegistryBuilder()
        .add_registered_node("program_echo", "1.0.0", "sha256:echo", ["net"], ["writes"],
                             vt.ExecutionGuarantee.Recorded)
        .add_registered_reducer("program_sum", "1.0.0", "sha256:sum")
        .add_registered_condition("program_route", "1.0.0", "sha256:route")
        .build()
    )


AGENT = """
const triage = graph("triage")
  .channel("total", { reducer: "program_sum", default: 0 })
  .node("a", "program_echo", { label: "first" })
  .node("b", "program_echo@1.0.0")
  .edge(START, "a")
  .conditionalEdge("a", "program_route", { done: "b", again: "a" })
  .edge("b", END)
  .seal();

program(function main(input, run) {
  return run.graph(triage, { total: input.start });
});
"""


@pytest.fixture
def agent_source():
    return vt.ProgramSource.from_javascript("agent.js", AGENT)
