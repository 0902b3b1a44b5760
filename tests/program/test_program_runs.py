"""Program runs under budgets and host ceilings, owner scopes between hosts, failure records,
and node types registered again after admission."""

import threading
import time

import pytest

import vantorel_engine._vantorel as vt

pytestmark = pytest.mark.timeout(120)

TS = vt.ProgramTerminalStatus


class Add:
    def __init__(self, name, by):
        self.name, self.by = name, by

    def run(self, input):
        return vt.ChannelWrite("n", (input.state.get("n") or 0) + self.by)

    def get_name(self):
        return self.name


class Boom:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        raise ValueError("the disk is full")

    def get_name(self):
        return self.name


@pytest.fixture(scope="module", autouse=True)
def node_types():
    vt.NodeFactory.register_type("runs_add", lambda name, config, ctx: Add(name, config["by"]))
    vt.NodeFactory.register_type("runs_boom", lambda name, config, ctx: Boom(name))


def registry():
    return (vt.ProgramRegistryBuilder()
            .add_registered_node("runs_add", "1.0.0", "sha256:add")
            .add_registered_node("runs_boom", "1.0.0", "sha256:boom")
            .build())


def budget(**fields):
    b = vt.ProgramRunBudget()
    for name, value in fields.items():
        setattr(b, name, value)
    return b


def host_for(owner="tenant-a", ceiling=None, reg=None):
    return vt.LocalProgramHost(reg or registry(), owner, ceiling or vt.ProgramRunBudget(),
                               scheduler_threads=4)


def admit(host, text):
    return host.compile_admit(vt.ProgramSource.from_javascript("p.js", text), vt.ProgramRunBudget())


CHAIN = """
const chain = graph("chain").channel("n")
  .node("a", "runs_add", { by: 1 }).node("b", "runs_add", { by: 10 }).node("c", "runs_add", { by: 100 })
  .edge(START, "a").edge("a", "b").edge("b", "c").edge("c", END).seal();
"""

# Every dimension at once: two graph runs in parallel, one dynamic compile, one child program.
EVERYTHING = CHAIN + """
program((input, run) => {
  const two = run.parallel([[chain, { n: 0 }], [chain, { n: 1 }]]);
  const one = graph("one").channel("n").node("x", "runs_add", { by: 5 })
    .edge(START, "x").edge("x", END).seal();
  const five = run.graph(one, { n: 0 }).n;
  return { two: two.map((s) => s.n), five, child: run.child(input.child, 1) };
});
"""
CHILD = CHAIN + "program((input, run) => run.graph(chain, { n: input }).n);"

# (budget field, usage field or None when the usage record has no counter for it, spent by
# EVERYTHING: a number, or None for what cannot be known beforehand)
DIMENSIONS = [
    ("wall_time_ms", "wall_time_ms", None),
    ("model_tokens", "model_tokens", 0),
    ("monetary_microunits", "monetary_microunits", 0),
    ("max_concurrency", "peak_concurrency", 2),
    ("max_program_operations", "program_operations", None),
    ("max_core_steps", "core_steps", 3 + 3 + 1 + 3),
    ("max_dynamic_compiles", None, 1),
    ("max_child_depth", None, 1),
    ("max_total_children", None, 1),
]
ASKED = {"wall_time_ms": 30000, "model_tokens": 5000, "monetary_microunits": 7,
         "max_concurrency": 3, "max_program_operations": 400000, "max_core_steps": 50,
         "max_dynamic_compiles": 4, "max_child_depth": 3, "max_total_children": 5}


def check_accounting(result, limits):
    for field, usage_field, spent in DIMENSIONS:
        left = getattr(result.remaining_budget, field)
        if usage_field is not None:
            used = getattr(result.usage, usage_field)
            assert used + left == limits[field], field
            if spent is not None:
                assert used == spent, field
        else:
            assert left == limits[field] - spent, field


def test_usage_plus_remaining_is_the_budget_in_every_dimension():
    host = host_for()
    child = admit(host, CHILD)
    parent = admit(host, EVERYTHING)
    result = host.run(parent, {"child": child.id}, budget(**ASKED))
    assert result.status == TS.Completed, result.failure
    assert result.output == {"two": [111, 112], "five": 5, "child": 112}
    check_accounting(result, ASKED)


@pytest.mark.parametrize("asked", [{}, {name: 10**9 for name in ASKED}], ids=["zero", "above"])
def test_the_host_ceiling_bounds_every_run(asked):
    ceiling = {name: value * 2 for name, value in ASKED.items()}
    host = host_for(ceiling=budget(**ceiling))
    child = admit(host, CHILD)
    parent = admit(host, EVERYTHING)
    for run in (lambda b: host.run(parent, {"child": child.id}, b),
                lambda b: host.start(parent, {"child": child.id}, b).wait()):
        result = run(budget(**asked))
        assert result.status == TS.Completed, result.failure
        check_accounting(result, ceiling)


def test_a_budget_written_by_another_thread_while_runs_start():
    """Each run holds the budget as it was when the call was made, whole, while another thread
    keeps rewriting the caller's record."""
    host = host_for()
    version = admit(host, CHAIN + "program((input, run) => run.graph(chain, { n: 0 }).n);")
    shared = budget(max_core_steps=50)
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            for steps in (60, 50):
                shared.max_core_steps = steps

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        results = [host.run(version, None, shared) for _ in range(20)]
        results += [h.wait() for h in [host.start(version, None, shared) for _ in range(20)]]
    finally:
        stop.set()
        writer.join()
    for result in results:
        assert result.status == TS.Completed, result.failure
        assert result.usage.core_steps + result.remaining_budget.max_core_steps in (50, 60)


@pytest.mark.parametrize("asked, text, status, code", [
    ({"max_core_steps": 2}, CHAIN + "program((input, run) => run.graph(chain, {}));",
     TS.BudgetExhausted, "core_step_limit"),
    ({"max_dynamic_compiles": 1}, """
program((input, run) => {
  for (let i = 0; i < 2; i++) run.graph(graph("g" + i).channel("n").node("x", "runs_add", { by: 1 })
    .edge(START, "x").edge("x", END).seal());
});""", TS.BudgetExhausted, "dynamic_compile_limit"),
    ({"max_program_operations": 20000}, "program(() => { for (;;) {} });",
     TS.BudgetExhausted, "operation_limit"),
    ({"wall_time_ms": 200, "max_program_operations": 2**62}, "program(() => { for (;;) {} });",
     TS.TimedOut, "wall_time_limit"),
    ({"max_child_depth": 1}, "program((input, run) => input.depth > 0 ? "
     "run.child(input.self, { depth: input.depth - 1, self: input.self }) : 0);",
     TS.BudgetExhausted, "child_failed"),
    ({"max_total_children": 1}, "program((input, run) => input.depth > 0 ? "
     "[run.child(input.leaf, {}), run.child(input.leaf, {})] : 0);",
     TS.BudgetExhausted, "child_count_limit"),
])
def test_each_limit_ends_the_run(asked, text, status, code):
    host = host_for()
    version = admit(host, text)
    leaf = admit(host, "program(() => 1);")
    result = host.run(version, {"depth": 2, "self": version.id, "leaf": leaf.id}, budget(**asked))
    assert result.status == status, result.failure
    assert result.failure["code"] == code
    for field, usage_field, _ in DIMENSIONS:
        if usage_field and asked.get(field):
            assert getattr(result.usage, usage_field) + getattr(result.remaining_budget, field) \
                == asked[field]


def test_children_nest_as_deep_as_the_budget_allows():
    host = host_for()
    nest = admit(host, "program((input, run) => input.depth > 0 ? "
                       "1 + run.child(input.self, { depth: input.depth - 1, self: input.self }) : 0);")
    deep = host.run(nest, {"depth": 3, "self": nest.id}, budget(max_child_depth=3))
    assert deep.status == TS.Completed, deep.failure
    assert deep.output == 3
    assert deep.remaining_budget.max_child_depth == 0
    assert deep.remaining_budget.max_total_children == budget_defaults().max_total_children - 3
    deeper = host.run(nest, {"depth": 4, "self": nest.id}, budget(max_child_depth=3))
    assert deeper.status == TS.BudgetExhausted


def budget_defaults():
    """The limits a zero budget runs under, read from a run that spends none of them."""
    host = host_for()
    return host.run(admit(host, "program(() => 0);"), None, vt.ProgramRunBudget()).remaining_budget


def test_concurrency_is_held_to_the_budget():
    host = host_for()
    version = admit(host, CHAIN + "program((input, run) => run.parallel("
                                  "[[chain, {}], [chain, {}], [chain, {}]]).map((s) => s.n));")
    result = host.run(version, None, budget(max_concurrency=1))
    assert result.status == TS.Completed, result.failure
    assert result.output == [111, 111, 111]
    assert result.usage.peak_concurrency == 1
    assert result.remaining_budget.max_concurrency == 0


def test_a_failed_node_is_named_with_its_attempts():
    host = host_for()
    version = admit(host, """
const g = graph("risky").channel("n").node("first", "runs_add", { by: 1 }).node("write", "runs_boom")
  .edge(START, "first").edge("first", "write").edge("write", END).seal();
program((input, run) => { run.graph(g, {}); return run.graph(g, {}); });""")
    result = host.run(version, None, vt.ProgramRunBudget())
    assert result.status == TS.Failed
    failure = result.failure
    assert failure["code"] == "node_failed"
    assert failure["core_node"] == "write"
    assert failure["attempts"] == 1
    assert failure["operation_id"] == "op-1"
    assert "the disk is full" in failure["message"] and "'risky'" in failure["message"]
    assert failure["witness"]["graph"] == "risky"
    assert vt.ProgramResult.parse(result.serialize_canonical()).failure == failure


def test_another_host_cannot_run_start_or_resume():
    a = host_for("tenant-a")
    version = admit(a, "program((input, run) => run.interrupt(1, { id: 'ask' }) + 1);")
    suspended = a.start(version, None, vt.ProgramRunBudget()).wait()
    assert suspended.status == TS.Interrupted
    parsed = vt.ProgramVersion.parse(version.serialize_canonical())
    b = host_for("tenant-b")
    twin = host_for("tenant-a")  # same owner scope, its own catalog and stores
    for other, message in ((b, "another owner scope"), (twin, "not admitted")):
        for v in (version, parsed):
            with pytest.raises(ValueError, match=message):
                other.run(v, None, vt.ProgramRunBudget())
            with pytest.raises(ValueError, match=message):
                other.start(v, None, vt.ProgramRunBudget())
        with pytest.raises(ValueError, match="no suspended program run"):
            other.resume(suspended.run_id, 1, "ask")
    # The owner's host still has the run, and runs the parsed copy of its own version.
    assert a.resume(suspended.run_id, 41, "ask").wait().output == 42
    assert a.run(parsed, None, vt.ProgramRunBudget()).status == TS.Interrupted


def test_a_bundle_is_admitted_only_by_a_host_of_its_registry():
    a = host_for("tenant-a")
    bundle = a.compile(vt.ProgramSource.from_javascript("p.js", CHILD), vt.ProgramRunBudget())
    text = bundle.serialize_canonical()
    assert a.admit(vt.ProgramBundle.parse(text)).owner_scope == "tenant-a"
    other_registry = (vt.ProgramRegistryBuilder()
                      .add_registered_node("runs_add", "1.0.0", "sha256:other").build())
    with pytest.raises(RuntimeError, match="registry"):
        host_for("tenant-a", reg=other_registry).admit(vt.ProgramBundle.parse(text))
    with pytest.raises(ValueError):
        vt.ProgramBundle.parse(text.replace('"by":10', '"by":11'))


class Changed:
    def __init__(self, name):
        self.name = name

    def run(self, input):
        return vt.ChannelWrite("n", "new code")

    def get_name(self):
        return self.name


def test_a_node_type_registered_again_after_admission_is_refused():
    vt.NodeFactory.register_type("runs_swapped", lambda name, config, ctx: Add(name, 1))
    reg = vt.ProgramRegistryBuilder().add_registered_node("runs_swapped", "1.0.0", "sha256:v1").build()
    host = host_for(reg=reg)
    version = admit(host, """
const g = graph("g").channel("n").node("swap", "runs_swapped").edge(START, "swap").edge("swap", END).seal();
program((input, run) => { const first = run.graph(g, { n: 1 }).n;
  return [first, run.interrupt(first, { id: "more" }), run.graph(g, { n: 5 }).n]; });""")
    suspended = host.run(version, None, vt.ProgramRunBudget())
    assert suspended.status == TS.Interrupted
    bundle = host.compile(vt.ProgramSource.from_javascript("p.js", "program(() => 1);"),
                          vt.ProgramRunBudget())

    vt.NodeFactory.register_type("runs_swapped", lambda name, config, ctx: Changed(name))
    fresh = host.run(version, None, vt.ProgramRunBudget())
    assert fresh.status == TS.Failed
    assert fresh.failure["code"] == "executable_changed"
    assert fresh.failure["core_node"] == "swap"
    assert "registered again" in fresh.failure["message"]
    resumed = host.resume(suspended.run_id, 7, "more").wait()
    assert resumed.status == TS.CheckpointIncompatible
    assert resumed.failure["code"] == "executable_changed"
    # A program that names no changed executable is still admitted and runs.
    assert host.run(host.admit(bundle), None, vt.ProgramRunBudget()).output == 1
    with pytest.raises(RuntimeError, match="registered again"):
        admit(host, """
const g = graph("g").channel("n").node("swap", "runs_swapped").edge(START, "swap").edge("swap", END).seal();
program((input, run) => run.graph(g, {}));""")


ECHO = """
const echo = graph("echo").channel("v").channel("n").node("a", "runs_add", { by: 1 })
  .edge(START, "a").edge("a", END).seal();
const through = (run, v) => run.graph(echo, { v }).v;
"""


@pytest.mark.parametrize("main, expected", [
    ("through(run, { a: 1, f() {}, u: undefined, s: Symbol('x') })", {"a": 1}),
    ("through(run, [1, () => 2, NaN, Infinity, 2.5, -0, 2 ** 53])",
     [1, None, None, None, 2.5, 0, 2.0**53]),
    ("through(run, { get x() { return 5; } })", {"x": 5}),
    # Members are defined on what comes back: "__proto__" stays a member.
    ("Object.keys(through(run, JSON.parse('{\"__proto__\": 1, \"k\": [{}]}')))",
     ["__proto__", "k"]),
    ("(() => { try { through(run, 10n); } catch (e) { return e.message; } })()",
     "run.graph: its arguments are not JSON data: it holds a BigInt"),
    ("(() => { const o = { a: [] }; o.a.push(o); try { through(run, o); } catch (e) { return e.message; } })()",
     "run.graph: its arguments are not JSON data: it contains itself"),
    ("(() => { const shared = [1]; return through(run, [shared, shared]); })()", [[1], [1]]),
])
def test_run_commands_carry_json_data(main, expected):
    host = host_for()
    version = admit(host, ECHO + f"program((input, run) => {main});")
    result = host.run(version, None, vt.ProgramRunBudget())
    assert result.status == TS.Completed, result.failure
    assert result.output == expected


# Ways a program can take QuickJS's uncatchable error as a value; `X` is the run command.
CATCHES = {
    "try": "try { X; } catch (e) {}",
    "Promise.try": "Promise.try(() => X);",
    "executor": "new Promise((resolve) => resolve(X));",
    # A disposer's error and another's (or the block's) become one new SuppressedError.
    "DisposableStack": "{ const d = new DisposableStack(); d.defer(() => { throw 1; }); "
                       "d.defer(() => X); try { d.dispose(); } catch (e) {} }",
    "using": "try { using d = { [Symbol.dispose]() { X; } }; throw 1; } catch (e) {}",
}
DYNAMIC = ('graph("d" + (seq++)).channel("n").node("x", "runs_add", { by: 1 })'
           '.edge(START, "x").edge("x", END).seal()')
# Three results of 10 MiB fit in the journal, a fourth does not.
JOURNAL = 'for (let i = 0; i < 3; i++) run.graph(carry, { s: big });'
# (what runs before, the run command, its budget, the run's status and failure code)
ENDINGS = {
    "node_failed": ("", "run.graph(boom, {})", {}, TS.Failed, "node_failed"),
    "interrupt": ("", "run.interrupt({ n: 1 }, { id: 'ask' })", {}, TS.Interrupted, None),
    "core_step_limit": ("", "run.graph(chain, {})", {"max_core_steps": 2}, TS.BudgetExhausted,
                        "core_step_limit"),
    "dynamic_compile_limit": (f"run.graph({DYNAMIC}, {{}});", f"run.graph({DYNAMIC}, {{}})",
                              {"max_dynamic_compiles": 1}, TS.BudgetExhausted,
                              "dynamic_compile_limit"),
    "journal heap_limit": (JOURNAL, "run.graph(carry, { s: big })", {}, TS.BudgetExhausted,
                           "heap_limit"),
    "child_failed": ("", "run.child(input.failing, {})", {}, TS.Failed, "child_failed"),
    "executable_changed": ("", "run.graph(swapped, {})", {}, TS.Failed, "executable_changed"),
}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("catch", CATCHES)
def test_what_ends_a_run_ends_it_whatever_the_program_catches(catch, ending):
    before, command, asked, status, code = ENDINGS[ending]
    vt.NodeFactory.register_type("runs_catch_swapped", lambda name, config, ctx: Add(name, 1))
    reg = (vt.ProgramRegistryBuilder().add_registered_node("runs_add", "1.0.0", "sha256:add")
           .add_registered_node("runs_boom", "1.0.0", "sha256:boom")
           .add_registered_node("runs_catch_swapped", "1.0.0", "sha256:v1").build())
    host = host_for(reg=reg)
    version = admit(host, CHAIN + f"""
const boom = graph("boom").channel("n").node("x", "runs_boom").edge(START, "x").edge("x", END).seal();
const carry = graph("carry").channel("n").channel("s").node("x", "runs_add", {{ by: 1 }})
  .edge(START, "x").edge("x", END).seal();
const swapped = graph("swapped").channel("n").node("s", "runs_catch_swapped")
  .edge(START, "s").edge("s", END).seal();
let seq = 0;
program(async (input, run) => {{
  const big = "x".repeat(10 << 20);
  {before}
  {CATCHES[catch].replace("X", command)}
  await null;
  run.graph(chain, {{ n: 0 }});
  return "kept going";
}});""")
    failing = admit(host, "program(() => { throw new Error('no'); });")
    vt.NodeFactory.register_type("runs_catch_swapped", lambda name, config, ctx: Changed(name))
    result = host.run(version, {"failing": failing.id}, budget(**asked))
    assert result.status == status, (result.output, result.failure)
    assert (result.failure or {}).get("code") == code, result.failure
    # Nothing after the command that ended the run was served.
    served = {"dynamic_compile_limit": 2, "journal heap_limit": 4}.get(ending, 1)
    assert len(result.execution_trace) == served, result.execution_trace
