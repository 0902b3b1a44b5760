"""Many threads resuming one suspended run at once: one resume wins, the others fail before
anything runs."""

import threading

import pytest

import vantorel_engine._vantorel as vt

pytestmark = pytest.mark.timeout(300)

THREADS = 16
ROUNDS = 20
RUNS = []
RUNS_LOCK = threading.Lock()


class Count:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        with RUNS_LOCK:
            RUNS.append(input.state.get("n"))
        return None

    def get_name(self):
        return self.name


@pytest.fixture(scope="module", autouse=True)
def node_type():
    vt.NodeFactory.register_type("race_count", lambda name, config, ctx: Count(name))


PROGRAM = """
const after = graph("after").channel("n").node("count", "race_count")
  .edge(START, "count").edge("count", END).seal();
program((input, run) => {
  const answer = run.interrupt({}, { id: "go" });
  run.graph(after, { n: answer });
  return answer;
});
"""


def test_one_suspension_is_resumed_once():
    registry = (vt.ProgramRegistryBuilder()
                .add_registered_node("race_count", "1.0.0", "sha256:count").build())
    host = vt.LocalProgramHost(registry, "tenant", vt.ProgramRunBudget(), scheduler_threads=4)
    version = host.compile_admit(vt.ProgramSource.from_javascript("race.js", PROGRAM),
                                 vt.ProgramRunBudget())
    # A large input makes every copy of the suspended run slow, which widens any gap between
    # reading it and taking it.
    heavy = {"padding": "x" * (4 << 20)}
    for round_ in range(ROUNDS):
        RUNS.clear()
        suspended = host.run(version, heavy, vt.ProgramRunBudget())
        assert suspended.status == vt.ProgramTerminalStatus.Interrupted, suspended.failure
        start = threading.Barrier(THREADS)
        handles, refusals = [], []

        def resume(n):
            start.wait()
            try:
                handles.append(host.resume(suspended.run_id, n, "go"))
            except ValueError as refused:
                refusals.append(str(refused))

        threads = [threading.Thread(target=resume, args=(n,)) for n in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        results = [h.wait() for h in handles]
        assert len(handles) == 1, f"round {round_}: {len(handles)} resumes accepted"
        assert results[0].status == vt.ProgramTerminalStatus.Completed, results[0].failure
        assert RUNS == [results[0].output]
        assert len(refusals) == THREADS - 1
        for text in refusals:
            assert suspended.run_id in text and "suspended" in text, text
