"""The local program host end to end: compile, admit, run, suspend and resume, parallel and
dynamic graphs, child programs, budgets and cancellation."""

import threading

import pytest

import vantorel_engine._vantorel as vt

pytestmark = pytest.mark.timeout(120)

CALLS = []


class Add:
    """Adds config["by"] to the channel "n" and logs each call."""

    def __init__(self, name, by):
        self.name, self.by = name, by

    def run(self, input):
        CALLS.append(self.name)
        return vt.ChannelWrite("n", (input.state.get("n") or 0) + self.by)

    def get_name(self):
        return self.name


@pytest.fixture(scope="module", autouse=True)
def add_type():
    vt.NodeFactory.register_type("program_add", lambda name, config, ctx: Add(name, config["by"]))


@pytest.fixture
def host():
    registry = (vt.ProgramRegistryBuilder()
                .add_registered_node("program_add", "1.0.0", "sha256:add", ["math"], ["none"])
                .build())
    CALLS.clear()
    return vt.LocalProgramHost(registry, "tenant-a", vt.ProgramRunBudget())


def version_of(host, text):
    return host.compile_admit(vt.ProgramSource.from_javascript("p.js", text), vt.ProgramRunBudget())


ADDER = """
const add = graph("add").channel("n").node("a", "program_add", { by: 1 })
  .edge(START, "a").edge("a", END).seal();
"""


def test_runs_a_program_to_its_output(host):
    version = version_of(host, ADDER + "program((input, run) => run.graph(add, { n: input.start }).n);")
    assert version.owner_scope == "tenant-a"
    result = host.run(version, {"start": 41}, vt.ProgramRunBudget())
    assert result.status == vt.ProgramTerminalStatus.Completed, result.failure
    assert result.output == 42
    assert result.program_version_id == version.id
    assert result.execution_trace == ["op-1 graph"]
    assert result.usage.program_operations > 0
    assert vt.ProgramResult.parse(result.serialize_canonical()).id == result.id


def test_interrupt_suspends_and_resume_replays_without_rerunning(host):
    version = version_of(host, ADDER + """
program((input, run) => {
  const first = run.graph(add, { n: 1 }).n;
  const answer = run.interrupt({ ask: "more?", so_far: first }, { id: "more" });
  return { first, answer, last: run.graph(add, { n: answer }).n };
});""")
    handle = host.start(version, None, vt.ProgramRunBudget())
    suspended = handle.wait()
    assert suspended.status == vt.ProgramTerminalStatus.Interrupted
    assert suspended.output == {"pending_id": "more", "payload": {"ask": "more?", "so_far": 2}}
    assert CALLS == ["a"]
    with pytest.raises(ValueError, match="waits at 'more'"):
        host.resume(handle.run_id, 5, pending_id="other")
    resumed = host.resume(handle.run_id, 10, "more")
    assert resumed.run_id == handle.run_id and resumed.attempt == 2
    done = resumed.wait()
    assert done.status == vt.ProgramTerminalStatus.Completed, done.failure
    assert done.output == {"first": 2, "answer": 10, "last": 11}
    assert CALLS == ["a", "a"]  # the first graph was replayed from the journal, not run again
    with pytest.raises(ValueError, match="no suspended program run"):
        host.resume(handle.run_id, 1)


def test_parallel_and_dynamic_graphs(host):
    version = version_of(host, ADDER + """
program((input, run) => {
  const g = graph("steps").channel("n");
  input.steps.forEach((by, i) => g.node("s" + i, "program_add", { by }));
  g.edge(START, "s0");
  for (let i = 1; i < input.steps.length; i++) g.edge("s" + (i - 1), "s" + i);
  const steps = g.edge("s" + (input.steps.length - 1), END).seal();
  return run.parallel([[add, { n: 1 }], [steps, { n: 0 }], [add, { n: 100 }]]).map((s) => s.n);
});""")
    result = host.run(version, {"steps": [1, 10, 100]}, vt.ProgramRunBudget())
    assert result.status == vt.ProgramTerminalStatus.Completed, result.failure
    assert result.output == [2, 111, 101]


def test_a_dynamic_graph_is_checked_like_a_compiled_one(host):
    version = version_of(host, """
program((input, run) => run.graph(graph("bad").node("x", "no_such_type").edge(START, "x").seal()));""")
    result = host.run(version, None, vt.ProgramRunBudget())
    assert result.status == vt.ProgramTerminalStatus.Failed
    assert result.failure["code"] == "dynamic_compile_failed"
    assert "no_such_type" in result.failure["message"]
    assert result.failure["operation_id"] == "op-1"


def test_child_programs(host):
    child = version_of(host, ADDER + "program((input, run) => run.graph(add, { n: input }).n * 2);")
    parent = version_of(host, "program((input, run) => run.child(input.child, 20) + 1);")
    result = host.run(parent, {"child": child.id}, vt.ProgramRunBudget())
    assert result.status == vt.ProgramTerminalStatus.Completed, result.failure
    assert result.output == 43


def test_budget_and_cancellation(host):
    loop = version_of(host, "program(() => { for (;;) {} });")
    budget = vt.ProgramRunBudget()
    budget.max_program_operations = 50000
    exhausted = host.run(loop, None, budget)
    assert exhausted.status == vt.ProgramTerminalStatus.BudgetExhausted
    assert exhausted.failure["code"] == "operation_limit"
    budget.max_program_operations = 2**62
    handle = host.start(loop, None, budget)
    assert handle.try_result() is None
    assert handle.cancel() is True
    result = handle.wait()
    assert result.status == vt.ProgramTerminalStatus.Cancelled
    assert handle.cancel() is False
    assert handle.try_result() is not handle.try_result()


def test_runs_release_the_gil(host):
    loop = version_of(host, "program(() => { for (;;) {} });")
    budget = vt.ProgramRunBudget()
    budget.wall_time_ms = 500
    budget.max_program_operations = 2**62
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        result = host.run(loop, None, budget)
    finally:
        stop.set()
        ticker.join()
    assert result.status == vt.ProgramTerminalStatus.TimedOut
    assert len(ticks) > 1


def test_host_construction_and_admission(host):
    budget = vt.ProgramRunBudget()
    budget.max_dynamic_compiles = 2**32
    registry = vt.ProgramRegistryBuilder().build()
    with pytest.raises(ValueError, match="^max_dynamic_compiles exceeds uint32 range$"):
        vt.LocalProgramHost(registry, "t", budget)
    budget.max_dynamic_compiles = 2**32 - 1
    assert vt.LocalProgramHost(registry, owner_scope="t", budget_ceiling=budget).owner_scope == "t"
    with pytest.raises(TypeError):
        vt.LocalProgramHost(registry, "t", budget, scheduler_threads=-1)
    source = vt.ProgramSource.from_javascript("p.js", ADDER + "program(() => 1);")
    with pytest.raises(TypeError):
        host.compile(source=source, budget=vt.ProgramRunBudget())
    with pytest.raises(TypeError):
        host.compile(source, None)
    bundle = host.compile(source, vt.ProgramRunBudget())
    assert host.admit(bundle).id == host.compile_admit(source, vt.ProgramRunBudget()).id
    # A bundle compiled against another registry is not admitted.
    other = vt.ProgramCompiler(registry).compile(
        vt.ProgramSource.from_javascript("p.js", "program(() => 1);"))
    with pytest.raises(RuntimeError, match="registry"):
        host.admit(other)
    with pytest.raises(TypeError, match="No constructor defined"):
        vt.ProgramHandle()


def test_a_host_going_away_cancels_its_started_runs():
    host = vt.LocalProgramHost(vt.ProgramRegistryBuilder().build(), "t", vt.ProgramRunBudget())
    loop = version_of(host, "program(() => { for (;;) {} });")
    budget = vt.ProgramRunBudget()
    budget.max_program_operations = 2**62
    handle = host.start(loop, None, budget)
    del host  # the only reference: the host is destroyed here
    assert handle.wait().status == vt.ProgramTerminalStatus.Cancelled
