"""An async main, or one that returns a promise or thenable: it settles through the program's
queued jobs, held to the run's budget, with the run commands still available, and suspends and
resumes like any other; never Completed with its value lost. Heap or stack run out anywhere in the
promise and async-function machinery ends the run with that limit, never the process."""

import subprocess
import sys

import pytest

import vantorel_engine._vantorel as vt

from test_program_limits import COMPILE_CHILD, run_in_child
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


FILL = "const a = []; for (;;) a.push({});"
CAUGHT = "const a = []; try { for (;;) a.push({}); } catch (e) {}"
# Each settles, awaits or queues with the heap (or the stack) exhausted; these aborted the whole
# interpreter when a promise could not be settled, so they run in a child process, and a last
# program shows the host still serving runs after them.
ASYNC_EXHAUSTION = [
    (f"async () => {{ {FILL} }}", "heap_limit"),
    (f"() => {{ (async () => {{ {FILL} }})(); return 1; }}", "heap_limit"),
    (f"async () => {{ {CAUGHT} return a.length; }}", "heap_limit"),
    (f"async () => {{ {CAUGHT} for (;;) {{ try {{ await null; }} catch (e) {{}} }} }}", "heap_limit"),
    ("async () => { for (let i = 0; i < 1e7; i++) queueMicrotask(() => {}); await null; }",
     "heap_limit"),
    (f"async () => {{ try {{ await import('x'); }} catch (e) {{}} {FILL} }}", "heap_limit"),
    (f"async () => {{ async function* g() {{ {CAUGHT} yield a.length; }} "
     "for await (const x of g()) {} }", "heap_limit"),
    (f"() => Promise.resolve().then(() => {{ {FILL} }})", "heap_limit"),
    (f"async () => {{ await {{ then() {{ {FILL} }} }}; }}", "heap_limit"),
    ("async () => { async function f() { return await f(); } return f(); }", "stack_limit"),
]


def test_exhaustion_in_async_code_ends_its_run_not_the_process():
    rows = [[f"program({main});", {}] for main, _ in ASYNC_EXHAUSTION] + [["program(() => 1);", {}]]
    results = run_in_child(rows)
    assert [(r["status"], r["code"]) for r in results] == \
        [("BudgetExhausted", code) for _, code in ASYNC_EXHAUSTION] + [("Completed", None)], results


@pytest.mark.parametrize("top_level", [f"(async () => {{ {FILL} }})();",
                                       f"(async () => {{ {CAUGHT} return a; }})();"])
def test_exhaustion_in_async_code_at_compile_time_is_a_limit(top_level):
    done = subprocess.run([sys.executable, "-c", COMPILE_CHILD], input=top_level + "program(() => 1);",
                          text=True, capture_output=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "'P2'" in done.stdout, done.stdout
