"""Program limits against hostile program text: builtins that walk huge sparse arrays, array-like
objects and strings, run command arguments larger than the heap, children nested on one native
stack, exact operation counts, and limits too large for the clock or the counters. What could
hang or crash the process runs in a child process."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

import vantorel_engine._vantorel as vt

pytestmark = pytest.mark.timeout(300)

TS = vt.ProgramTerminalStatus

# Runs in a child process: reads {"rows": [[text, budget fields]], "cancel_after": s|null} from
# stdin, prints one JSON line per row with the run's status and failure code, as each ends, with
# the seconds the run took and the process's peak resident memory so far.
CHILD = r"""
import json, os, sys, time
import vantorel_engine._vantorel as vt

class Echo:
    def __init__(self, name):
        self.name = name
    def run(self, input):
        return None
    def get_name(self):
        return self.name

vt.NodeFactory.register_type("limits_echo", lambda name, config, ctx: Echo(name))
registry = vt.ProgramRegistryBuilder().add_registered_node("limits_echo", "1.0.0", "sha256:echo").build()
job = json.load(sys.stdin)
host = vt.LocalProgramHost(registry, "tenant-a", vt.ProgramRunBudget(), scheduler_threads=2)
# Admitting compiles the program text, which some rows make expensive on purpose (a regular
# expression literal quadratic to compile): the runs are what is measured, and under the
# sanitizers that compile alone can take a minute.
admission = vt.ProgramRunBudget()
if "asan" in os.environ.get("LD_PRELOAD", ""):
    admission.wall_time_ms = 600000
for text, fields in job["rows"]:
    budget = vt.ProgramRunBudget()
    for name, value in fields.items():
        setattr(budget, name, value)
    source = vt.ProgramSource.from_javascript("p.js", text)
    version = host.compile_admit(source, admission)
    inputs = job.get("input")
    started = time.monotonic()
    if job.get("cancel_after") is None:
        result = host.run(version, inputs, budget)
    else:
        handle = host.start(version, inputs, budget)
        time.sleep(job["cancel_after"])
        handle.cancel()
        result = handle.wait()
    failure = result.failure or {}
    print(json.dumps({"status": str(result.status).split(".")[-1], "code": failure.get("code"),
                      "message": failure.get("message"), "seconds": time.monotonic() - started,
                      "rss_mib": int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0]) // 1024}),
          flush=True)
"""


def run_in_child(rows, timeout=240, **job):
    job["rows"] = rows
    done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(job), text=True,
                          capture_output=True, timeout=timeout)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:], lines)
    return lines


HOLES = "const a = []; a.length = 2 ** 32 - 1;"
LIKE = "const a = { length: 2 ** 53 - 1 };"
ECHO = 'const g = graph("g").channel("x").node("e", "limits_echo").edge(START, "e").edge("e", END).seal();'

# Each builtin that walks a length, over an array of 2^32 holes (or an array-like object that
# claims 2^53 elements), under the default budget: the element walk is counted in operations.
# Builtins that allocate the whole result first hit the heap instead.
OPERATION_BOUND = [
    "a.join()", "a.toString()", "a.toLocaleString()", "a.sort()", "a.sort((x, y) => 0)",
    "a.reverse()", "a.copyWithin(0, 1)", "a.copyWithin(1, 0)", "a.fill(0)", "a.indexOf(1)",
    "a.lastIndexOf(1)", "a.includes(1)", "a.splice(0, 1)", "a.splice(1, 0, 1)", "a.slice(1)",
    "[].concat(a)", "a.flat()", "a.flatMap((x) => x)", "a.every((x) => true)",
    "a.some((x) => false)", "a.forEach((x) => x)", "a.map((x) => x)", "a.filter((x) => x)",
    "a.reduce((x, y) => x, 0)", "a.reduceRight((x, y) => x, 0)", "a.find((x) => false)",
    "a.findLast((x) => false)", "a.findIndex((x) => false)", "a.findLastIndex((x) => false)",
    "a.shift()", "a.unshift(1)", "Array.from(a)", "JSON.stringify(a)",
    "Array.prototype.join.call(LIKE)", "Array.prototype.reverse.call(LIKE)",
    "Array.prototype.indexOf.call(LIKE, 1)", "Array.prototype.lastIndexOf.call(LIKE, 1)",
    "Array.prototype.copyWithin.call(LIKE, 0, 1)",
    "Array.prototype.sort.call(LIKE)", "Array.prototype.splice.call(LIKE, 0, 1)",
    "Array.prototype.unshift.call({ length: 2 ** 32 }, 1)", "Array.from({ length: 2 ** 32 - 1 })",
]
HEAP_BOUND = [
    "Array.prototype.fill.call(LIKE, 0)",
    "a.toSorted()", "a.toReversed()", "a.with(0, 1)", "a.toSpliced(0, 1)", "'ab'.repeat(2 ** 28)",
    "'a'.padStart(2 ** 29)", "'a'.padEnd(2 ** 29)", "'ab'.repeat(2 ** 23).replaceAll('a', 'aaaa')",
    "new Uint8Array(2 ** 30)", "Uint8Array.from({ length: 2 ** 30 })", "'x'.repeat(2 ** 24).split('')",
]


def program_over(expression):
    holes = HOLES.replace("2 ** 32 - 1", "2 ** 31 - 1") if expression in HEAP_BOUND[1:5] else HOLES
    body = expression.replace("LIKE", "like")
    return (f"program(() => {{ {holes} const like = {{ length: 2 ** 53 - 1 }}; "
            f"try {{ {body}; }} catch (e) {{}} return 1; }});")


def test_every_builtin_walk_ends_with_its_limit():
    rows = [[program_over(e), {}] for e in OPERATION_BOUND + HEAP_BOUND]
    results = run_in_child(rows)
    expected = ["operation_limit"] * len(OPERATION_BOUND) + ["heap_limit"] * len(HEAP_BOUND)
    got = [r["code"] for r in results]
    wrong = [(e, want, have) for e, want, have in
             zip(OPERATION_BOUND + HEAP_BOUND, expected, got) if want != have]
    assert not wrong and len(got) == len(rows), wrong


# The walks that ignored the clock, and a backtracking match (its steps are not operations),
# under a short wall time and no operation limit to speak of; at compile time as well.
WALL_BOUND = ["a.join()", "a.sort()", "a.reverse()", "a.copyWithin(0, 1)", "a.lastIndexOf(1)",
              "/(a+)+b/.test('a'.repeat(40))"]


def test_walks_end_at_the_wall_time():
    rows = [[program_over(e), {"wall_time_ms": 300, "max_program_operations": 2 ** 62}]
            for e in WALL_BOUND]
    results = run_in_child(rows)
    assert [r["code"] for r in results] == ["wall_time_limit"] * len(WALL_BOUND), results


def test_a_walk_is_cancelled():
    rows = [[program_over("a.join()"), {"max_program_operations": 2 ** 62}]]
    (result,) = run_in_child(rows, cancel_after=0.3)
    assert (result["status"], result["code"]) == ("Cancelled", "cancelled"), result


COMPILE_CHILD = r"""
import sys, threading
import vantorel_engine._vantorel as vt

registry = vt.ProgramRegistryBuilder().build()
compiler = vt.ProgramCompiler(registry)
budget = vt.ProgramRunBudget()
budget.wall_time_ms = 1500
budget.max_program_operations = 2 ** 62
order = []
def other():
    # Needs the GIL while the compile below runs.
    for _ in range(3):
        threading.Event().wait(0.05)
    order.append("other thread")
text = sys.stdin.read()
thread = threading.Thread(target=other)
thread.start()
try:
    compiler.compile(vt.ProgramSource.from_javascript("p.js", text), budget)
    order.append("compiled")
except RuntimeError as error:
    order.append(str(error).splitlines()[1].split()[0])
thread.join()
print(order)
"""


# The walk ends at the compiler's operation limit; the match runs out its wall time while another
# Python thread goes on.
@pytest.mark.parametrize("top_level, order", [
    (HOLES + "a.join();", None),
    ("/(a+)+b/.test('a'.repeat(40));", ["other thread", "P2"]),
])
def test_compiling_is_held_to_the_limits_without_the_gil(top_level, order):
    done = subprocess.run([sys.executable, "-c", COMPILE_CHILD], input=top_level, text=True,
                          capture_output=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "'P2'" in done.stdout
    if order:
        assert done.stdout.strip() == str(order)


# Run command arguments are copied out of the sandbox within what is left of its heap: holes are
# not turned into nulls without end, nor shared arrays copied out exponentially.
def test_run_command_arguments_are_held_to_the_heap():
    shared = "let d = [0]; for (let i = 0; i < 40; i++) d = [d, d];"
    calls = ["run.graph(g, { x: a })", "run.parallel([[g, { x: 1 }], [g, { x: a }]])",
             "try { run.graph(g, { x: a }); } catch (e) {}", "run.graph(g, { x: d })",
             "run.graph(g, { x: { k: 'x'.repeat(2 ** 23), l: 'y'.repeat(2 ** 23) } })"]
    rows = [[ECHO + f"program((input, run) => {{ {HOLES} {shared} {call}; return 1; }});",
             {"max_program_operations": 2 ** 62}] for call in calls]
    results = run_in_child(rows)
    assert [(r["status"], r["code"]) for r in results] == \
        [("BudgetExhausted", "heap_limit")] * len(rows), results


# A short JSON text of many empty arrays (24 MB, 8 million values) is far more once read.
EMPTIES = "Array(8000).fill(Array(1000).fill([]))"
# A sanitizer's allocator keeps freed blocks for a while, and its own bookkeeping.
RSS_MIB = 2048 if "asan" in os.environ.get("LD_PRELOAD", "") else 512


# main's output leaves the sandbox as a run command's arguments and an interrupt's payload do:
# within what is left of the run's heap. What fits is still returned.
def test_main_output_is_held_to_the_heap():
    bodies = [f"() => {EMPTIES}", f"async () => {EMPTIES}",
              f"(input, run) => run.interrupt({EMPTIES}, {{ id: 'q' }})",
              "() => Array(20000).fill('x'.repeat(100))"]
    rows = [[f"program({body});", {"max_program_operations": 2 ** 62}] for body in bodies]
    results = run_in_child(rows)
    assert [(r["status"], r["code"]) for r in results] == \
        [("BudgetExhausted", "heap_limit")] * 3 + [("Completed", None)], results
    assert results[-1]["rss_mib"] < RSS_MIB, results


# Each level recurses deep into its own stack limit, then starts the next level from there.
NEST = """
function down(n, input, run) {
  if (n > 0) return 1 + down(n - 1, input, run);
  // The arguments nest 500 deep: reading them recurses natively below the deepest frame.
  let pad = 0;
  for (let i = 0; i < 500; i++) pad = [pad];
  return input.depth > 0 ? run.child(input.self, { depth: input.depth - 1, self: input.self, frames: input.frames, pad }) : 0;
}
program((input, run) => down(input.frames, input, run));
"""


@pytest.mark.parametrize("depth, frames", [(16, 1500), (16, 3000), (40, 400), (64, 200)])
def test_nested_children_share_the_native_stack_without_crashing(depth, frames):
    script = CHILD.replace("inputs = job.get(\"input\")",
                           "inputs = dict(job['input'], self=version.id)")
    job = {"rows": [[NEST, {"max_child_depth": depth, "max_total_children": depth}]],
           "input": {"depth": depth, "frames": frames}}
    done = subprocess.run([sys.executable, "-c", script], input=json.dumps(job), text=True,
                          capture_output=True, timeout=240)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    result = json.loads(done.stdout.splitlines()[-1])
    # Every level either fits or is refused with a budget error that ends the chain.
    assert result["status"] in ("Completed", "BudgetExhausted"), result
    if result["status"] == "BudgetExhausted":
        assert "stack limit" in result["message"], result


def host_for():
    registry = vt.ProgramRegistryBuilder().add_registered_node(
        "limits_echo", "1.0.0", "sha256:echo").build()
    return vt.LocalProgramHost(registry, "tenant-a", vt.ProgramRunBudget(), scheduler_threads=2)


@pytest.fixture(scope="module", autouse=True)
def echo_node(echo_node_type):
    echo_node_type("limits_echo")


def budget(**fields):
    b = vt.ProgramRunBudget()
    for name, value in fields.items():
        setattr(b, name, value)
    return b


def admit(host, text):
    return host.compile_admit(vt.ProgramSource.from_javascript("p.js", text), vt.ProgramRunBudget())


@pytest.mark.parametrize("text", [
    "program((input) => { let s = 0; for (let i = 0; i < input.n; i++) s += i; return s; });",
    "program((input) => [...Array(input.n).keys()].map((x) => x * 2).join().length);",
    ECHO + "program((input, run) => { for (let i = 0; i < input.n; i++) run.graph(g, { x: i }); return 0; });",
])
def test_an_operation_limit_is_exact(text):
    host = host_for()
    version = admit(host, text)
    used = host.run(version, {"n": 30}, vt.ProgramRunBudget()).usage.program_operations
    assert 0 < used < 10000
    at_limit = host.run(version, {"n": 30}, budget(max_program_operations=used))
    assert at_limit.status == TS.Completed, at_limit.failure
    assert at_limit.remaining_budget.max_program_operations == 0
    over = host.run(version, {"n": 30}, budget(max_program_operations=used - 1))
    assert (over.status, over.failure["code"]) == (TS.BudgetExhausted, "operation_limit")
    assert over.usage.program_operations == used - 1


def test_run_commands_and_children_are_operations():
    host = host_for()
    graphs = admit(host, ECHO + "program((input, run) => { for (let i = 0; i < 200; i++) "
                               "run.graph(g, { x: i }); return 0; });")
    few = host.run(graphs, None, budget(max_program_operations=5))
    assert (few.status, few.failure["code"]) == (TS.BudgetExhausted, "operation_limit")
    assert few.failure["operation_id"] in ("", "op-1")

    leaf = admit(host, "program(() => 1);")
    many = admit(host, "program((input, run) => { let s = 0; for (let i = 0; i < input.n; i++) "
                       "s += run.child(input.leaf, {}); return s; });")
    # Children cost what they use, so the default budget starts as many as the count allows.
    result = host.run(many, {"n": 200, "leaf": leaf.id}, vt.ProgramRunBudget())
    assert result.status == TS.Completed, result.failure
    assert result.output == 200
    one = host.run(many, {"n": 1, "leaf": leaf.id}, vt.ProgramRunBudget()).usage.program_operations
    two = host.run(many, {"n": 2, "leaf": leaf.id}, vt.ProgramRunBudget()).usage.program_operations
    assert two > one > host.run(many, {"n": 0, "leaf": leaf.id},
                                vt.ProgramRunBudget()).usage.program_operations
    # With no operations left for the second child, the run ends with the operation limit.
    short = host.run(many, {"n": 2, "leaf": leaf.id}, budget(max_program_operations=one))
    assert (short.status, short.failure["code"]) == (TS.BudgetExhausted, "operation_limit")


def test_a_child_with_nothing_left_ends_the_run_with_that_limit():
    host = host_for()
    leaf = admit(host, "program(() => 1);")
    dynamic = admit(host, 'program((input, run) => { run.graph(graph("d").channel("x").node("e", '
                          '"limits_echo").edge(START, "e").edge("e", END).seal(), {}); '
                          "return run.child(input.leaf, {}); });")
    result = host.run(dynamic, {"leaf": leaf.id}, budget(max_dynamic_compiles=1))
    assert (result.status, result.failure["code"]) == \
        (TS.BudgetExhausted, "dynamic_compile_limit"), result.failure


@pytest.mark.parametrize("fields", [
    {"wall_time_ms": 10 ** 13}, {"wall_time_ms": 2 ** 64 - 1},
    {"max_program_operations": 2 ** 64 - 1},
    {"wall_time_ms": 2 ** 64 - 1, "max_program_operations": 2 ** 64 - 1},
])
def test_limits_too_large_to_count_are_never_reached(fields):
    host = host_for()
    version = admit(host, "program((input, run) => { let s = 0; for (let i = 0; i < 20000; i++) "
                          "s += i; return input.leaf ? run.child(input.leaf, {}) + s : s; });")
    leaf = admit(host, "program(() => 1);")
    result = host.run(version, {"leaf": leaf.id}, budget(**fields))
    assert result.status == TS.Completed, result.failure
    assert result.output == 1 + sum(range(20000))
    source = vt.ProgramSource.from_javascript("p.js", "program(() => 1);")
    host.compile(source, budget(**fields))


# The heap and the stack are recognised by the sandbox itself, not by QuickJS's messages, so
# catching QuickJS's errors does not keep a program going.
@pytest.mark.parametrize("text, code", [
    ("program(() => { const xs = []; try { for (;;) xs.push('x'.repeat(64) + xs.length); } "
     "catch (e) {} return xs.length; });", "heap_limit"),
    ("program(() => { function f() { try { return f() + 1; } catch (e) { return 0; } } "
     "return f(); });", "stack_limit"),
    ("program(() => { function f() { return f() + 1; } try { return f(); } catch (e) { return 0; } });",
     "stack_limit"),
    ("program(() => { try { new Array(2 ** 31 - 1).toSorted(); } catch (e) {} return 1; });",
     "heap_limit"),
])
def test_caught_heap_and_stack_errors_still_end_the_run(text, code):
    host = host_for()
    result = host.run(admit(host, text), None, vt.ProgramRunBudget())
    assert (result.status, result.failure["code"]) == (TS.BudgetExhausted, code), result.failure
