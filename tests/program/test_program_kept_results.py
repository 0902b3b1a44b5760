"""What a run keeps against a hostile program: the journal of run command results held to a
bound, outputs and payloads no result can hold returned as failures (by `run`, `wait()` and
`try_result()` alike), and children charged to their parent however they end. What could take
the machine's memory runs in a child process."""

import json
import subprocess
import sys

import pytest

import vantorel_engine._vantorel as vt
from test_program_limits import CHILD, ECHO

pytestmark = pytest.mark.timeout(300)

TS = vt.ProgramTerminalStatus


def admit(host, text):
    return host.compile_admit(vt.ProgramSource.from_javascript("p.js", text), vt.ProgramRunBudget())


@pytest.fixture
def host(registry):
    return vt.LocalProgramHost(registry, "tenant-a", vt.ProgramRunBudget(), scheduler_threads=2)


def every_way(host, version, input):
    """The run's result as `run`, `wait()` and `try_result()` give it."""
    ran = host.run(version, input, vt.ProgramRunBudget())
    handle = host.start(version, input, vt.ProgramRunBudget())
    waited = handle.wait()
    return [ran, waited, handle.try_result()]


# Results of 8 MiB each, dropped by the program at once: only the journal keeps them.
BIG = 'const big = "a".repeat(8 << 20);'
JOURNAL_ROWS = [
    ("for (let i = 0; i < 300; i++) run.graph(g, { x: big });", "BudgetExhausted"),
    ("for (let i = 0; i < 300; i++) try { run.graph(g, { x: big }); } catch (e) {}",
     "BudgetExhausted"),
    ("run.graph(g, { x: big }); run.graph(g, { x: big }); run.parallel([[g, { x: big }], "
     "[g, { x: big }]]);", "BudgetExhausted"),
    ("for (let i = 0; i < 3; i++) run.graph(g, { x: big });", "Completed"),
]


def test_the_journal_is_held_to_the_heap():
    rows = [[ECHO + f"program((input, run) => {{ {BIG} {body} return 0; }});", {}]
            for body, _ in JOURNAL_ROWS]
    # The child's peak memory, printed after its rows.
    script = CHILD + ("\nprint(json.dumps({'peak_rss_mib': "
                      "int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0]) >> 10}))\n")
    done = subprocess.run([sys.executable, "-c", script], input=json.dumps({"rows": rows}),
                          text=True, capture_output=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    *results, memory = [json.loads(line) for line in done.stdout.splitlines()]
    assert [r["status"] for r in results] == [status for _, status in JOURNAL_ROWS], results
    for result in results[:3]:
        assert result["code"] == "heap_limit" and "journal" in result["message"], result
    # Without the bound, 300 results of 8 MiB kept 2.4 GB; with it, about 100 MiB (a sanitizer's
    # quarantine and shadow add up to a GiB).
    assert memory["peak_rss_mib"] < 2048, memory


def test_the_journal_bound_counts_what_earlier_attempts_kept(host):
    version = admit(host, f"""
const g = graph("g").channel("x").node("e", "program_echo").edge(START, "e").edge("e", END).seal();
program((input, run) => {{
  {BIG}
  for (let i = 0; i < 3; i++) run.graph(g, {{ x: big }});
  run.interrupt(1, {{ id: "ask" }});
  run.graph(g, {{ x: big }});
  return 0;
}});""")
    suspended = host.run(version, None, vt.ProgramRunBudget())
    assert suspended.status == TS.Interrupted, suspended.failure
    resumed = host.resume(suspended.run_id, 1, "ask").wait()
    assert (resumed.status, resumed.failure["code"]) == (TS.BudgetExhausted, "heap_limit")
    assert resumed.failure["operation_id"] == "op-5"


def nested(levels):
    return f"program(() => {{ let v = 0; for (let i = 0; i < {levels}; i++) v = [v]; return v; }});"


UNKEPT = [
    ('program(() => "\\ud800");', "lone surrogate"),
    ('program(() => ({ ["k\\udfff"]: 1 }));', "lone surrogate"),
    (nested(1001), "more than 1000 levels"),
    (nested(1000), "more than 999 levels"),
    ('program((input, run) => run.interrupt({ a: ["\\ud800"] }, { id: "ask" }));',
     "lone surrogate"),
    ('program((input, run) => run.interrupt(1, { id: "ask-\\ud800" }));', "lone surrogate"),
    ('program(() => { throw "thrown \\ud800"; });', "thrown \ufffd"),
    ('program(() => { throw new Error("\\udc00 thrown"); });', "\ufffd thrown"),
]


@pytest.mark.parametrize("text, said", UNKEPT)
def test_what_no_result_can_hold_ends_the_run_failed(host, text, said):
    version = admit(host, text)
    for result in every_way(host, version, None):
        assert (result.status, result.failure["code"]) == (TS.Failed, "program_error")
        assert said in result.failure["message"], result.failure
        assert result.output is None
        vt.ProgramResult.parse(result.serialize_canonical())
        # Nothing was suspended, so nothing can be resumed.
        with pytest.raises(ValueError, match="no suspended program run"):
            host.resume(result.run_id, 1, "ask")


def test_an_output_as_deep_as_a_result_holds_is_kept(host):
    result = host.run(admit(host, nested(999)), None, vt.ProgramRunBudget())
    assert result.status == TS.Completed, result.failure
    assert vt.ProgramResult.parse(result.serialize_canonical()).id == result.id


def test_a_lone_surrogate_in_a_command_argument_is_a_type_error(host):
    version = admit(host, 'program((input, run) => { try { run.interrupt({ "\\ud800": 1 }, '
                          '{ id: "ask" }); } catch (e) { return e instanceof TypeError; } });')
    assert host.run(version, None, vt.ProgramRunBudget()).output is True


# Each child works (a loop of operations, a graph run, a graph sealed while running) and then
# ends with something its parent cannot take; the parent tries again and again, catching.
CHILD_WORK = """
const g = graph("g").channel("total", { reducer: "program_sum", default: 0 })
  .node("e", "program_echo").edge(START, "e").edge("e", END).seal();
program((input, run) => {
  let s = 0;
  for (let i = 0; i < 20000; i++) s += i;
  run.graph(g, {});
  run.graph(graph("made").channel("x").node("e", "program_echo").edge(START, "e")
    .edge("e", END).seal(), {});
  %s
});
"""
PARENT = """
program((input, run) => {
  for (let i = 0; i < 256; i++) try { run.child(input.child, {}); } catch (e) {}
  return "went on";
});
"""


@pytest.mark.parametrize("end, said", [
    ('return "\\ud800";', "lone surrogate"),
    ('throw "\\ud800";', "\ufffd"),
    ("let v = 0; for (let i = 0; i < 1001; i++) v = [v]; return v;", "1000 levels"),
])
def test_a_child_that_cannot_be_read_is_charged_and_fails_its_parent(host, end, said):
    child = admit(host, CHILD_WORK % end)
    parent = admit(host, PARENT)
    for result in every_way(host, parent, {"child": child.id}):
        assert (result.status, result.failure["code"]) == (TS.Failed, "child_failed"), \
            result.failure
        assert said in result.failure["message"], result.failure
        assert result.failure["witness"]["child_failure"] == "program_error"
        assert result.usage.program_operations > 20000
        assert result.usage.core_steps == 2
        left = result.remaining_budget
        assert (left.max_dynamic_compiles, left.max_total_children) == (63, 255)
