"""An async main, or one that returns a promise or thenable: it settles through the program's
queued jobs, held to the run's budget, with the run commands still available, and suspends and
resumes like any other; never Completed with its value lost."""

import pytest

import vantorel_engine._vantorel as vt

from test_program_runs import (  # noqa: F401 (node_types registers the node type CHAIN names)
    CHAIN, TS, admit, budget, host_for, node_types)

pytestmark = pytest.mark.timeout(120)


@pytest.mark.parametrize("main, asked, status, expected", [
    ("async () => 5", {}, TS.Completed, 5),
    ("() => Promise.resolve(5)", {}, TS.Completed, 5),
    ("async () => { await null; return 5; }", {}, TS.Completed, 5),
    ("() => ({ then(done) { done({ n: 5 }); } })", {}, TS.Completed, {"n": 5}),
    ("async (input, run) => { await null; return run.graph(chain, { n: 0 }).n; }", {},
     TS.Completed, 111),
    ("async () => { await null; throw new Error('late'); }", {}, TS.Failed, "late"),
    ("() => new Promise(() => {})", {}, TS.Failed, "never settled"),
    ("() => ({ then() {} })", {}, TS.Failed, "never settled"),
    ("async () => { for (;;) await null; }", {"max_program_operations": 10000},
     TS.BudgetExhausted, "operation_limit"),
    ("async () => { for (;;) await null; }",
     {"wall_time_ms": 300, "max_program_operations": 2 ** 62}, TS.TimedOut,
     "wall_time_limit"),
], ids=["async", "promise", "await", "thenable", "command after await", "rejected",
        "never settles", "thenable never settles", "operations", "wall time"])
def test_an_async_main_settles_within_the_budget(main, asked, status, expected):
    host = host_for()
    version = admit(host, CHAIN + f"program({main});")
    result = host.run(version, None, budget(**asked))
    assert result.status == status, result.failure
    if status == TS.Completed:
        assert result.output == expected
    elif status == TS.Failed:
        assert (result.failure["code"], expected in result.failure["message"]) == \
            ("program_error", True), result.failure
    else:
        assert result.failure["code"] == expected


def test_an_async_main_suspends_and_resumes_after_an_await():
    host = host_for()
    version = admit(host, CHAIN + """program(async (input, run) => {
      const n = await Promise.resolve(run.graph(chain, { n: 0 }).n);
      const answer = await run.interrupt({ n }, { id: "ask" });
      return n + answer;
    });""")
    suspended = host.start(version, None, vt.ProgramRunBudget()).wait()
    assert (suspended.status, suspended.output) == \
        (TS.Interrupted, {"pending_id": "ask", "payload": {"n": 111}})
    resumed = host.resume(suspended.run_id, 1000, "ask").wait()
    assert (resumed.status, resumed.output) == (TS.Completed, 1111), resumed.failure
