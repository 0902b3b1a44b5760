"""The program compiler from Python: bundles, the compile-error text, budgets and the sandbox."""

import re

import pytest

import vantorel_engine._vantorel as vt

pytestmark = pytest.mark.timeout(120)


def test_compiles_graphs_into_the_bundle(registry, agent_source):
    bundle = vt.ProgramCompiler(registry).compile(agent_source)
    assert bundle.source_hash == agent_source.source_hash
    assert bundle.source_kind == vt.ProgramSourceKind.JavaScript
    assert bundle.execution_guarantee == vt.ExecutionGuarantee.Recorded
    assert bundle.diagnostics == []
    [sealed] = bundle.sealed_core_definitions
    assert list(sealed) == ["name", "definition_hash", "definition"]
    definition = sealed["definition"]
    assert definition["channels"] == {"total": {"reducer": "program_sum", "default": 0}}
    assert definition["nodes"]["a"] == {"type": "program_echo", "config": {"label": "first"}}
    assert definition["conditional_edges"][0]["routes"] == {"done": "b", "again": "a"}
    assert {e["name"] for e in definition["x-executables"]} == {
        "program_echo", "program_sum", "program_route"}


def test_the_compiled_graph_runs_on_the_engine(registry, agent_source):
    definition = vt.ProgramCompiler(registry).compile(agent_source).sealed_core_definitions[0]
    engine = vt.GraphEngine.compile(definition["definition"], vt.NodeContext())
    result = engine.run(vt.RunConfig(thread_id="t", input={"total": 5}))
    assert result.output["total"] == 5
    assert [step for step in result.execution_trace if step in ("a", "b")] == ["a", "b"]


def test_budget_none_zero_and_wrong_type(registry, agent_source):
    compiler = vt.ProgramCompiler(registry=registry, compiler_build_id="custom/1")
    ids = {compiler.compile(agent_source).id, compiler.compile(agent_source, None).id,
           compiler.compile(agent_source, vt.ProgramRunBudget()).id}
    assert len(ids) == 1
    assert ids != {vt.ProgramCompiler(registry).compile(agent_source).id}  # build id differs
    with pytest.raises(RuntimeError):
        compiler.compile(agent_source, budget=42)


def test_compile_error_text(registry):
    source = vt.ProgramSource.from_javascript("bad.js", (
        'graph("g")\n'
        '  .node("a", "not_registered")\n'
        '  .node("b", { name: "program_echo", digest: "sha256:other" })\n'
        '  .edge(START, "a").seal();\n'
        'program(() => 1);\n'))
    with pytest.raises(RuntimeError) as caught:
        vt.ProgramCompiler(registry).compile(source)
    lines = str(caught.value).split("\n")
    assert lines[0] == "Program compilation failed"
    assert re.fullmatch(r"P3 bad\.js:2:4: graph 'g' names node 'not_registered'.*", lines[1])
    assert re.fullmatch(r"P5 bad\.js:3:4: .*sha256:other.*", lines[2])
    assert len(lines) == 3
    assert caught.value.__cause__ is None and caught.value.__context__ is None


HOSTILE = {
    "endless loop in try/catch": "for (;;) { try { for (;;) {} } catch (e) {} }",
    "memory bomb": "const k = []; for (;;) { try { k.push(new Array(65536).fill(1)); } catch (e) {} }",
    "unbounded recursion": "function f() { return f() + 1; } try { f(); } catch (e) {} program(() => 1);",
    "host objects": "std.open('/etc/passwd'); program(() => 1);",
    "module loader": "import * as os from 'os'; program(() => 1);",
}


@pytest.mark.parametrize("text", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_programs_end_in_a_compile_error(registry, text):
    source = vt.ProgramSource.from_javascript("hostile.js", text)
    with pytest.raises(RuntimeError, match="^Program compilation failed\nP[12] hostile.js"):
        vt.ProgramCompiler(registry).compile(source, vt.ProgramRunBudget())


# A static import in any of its forms is a P1 that says so, at the token after `import`; a syntax
# error that only looks like one keeps QuickJS's own message.
IMPORTS = [
    ('import x from "y";\nprogram(() => 1);', "1:8", True),
    ('import {a} from "y";', "1:8", True),
    ('program(() => 1);\n  import "y";', "2:10", True),
    ("import * as os from 'os';", "1:8", True),
    ('import\n  x from "y";', "2:3", True),
    ("import.meta;", None, False),
    ("const p = { import: 1 }; p.import x;", None, False),
    ("const important = 1; important x;", None, False),
    ("let x = ;", None, False),
]


@pytest.mark.parametrize("text,position,is_import", IMPORTS)
def test_a_static_import_is_a_p1_that_says_modules_cannot_be_imported(registry, text, position, is_import):
    with pytest.raises(RuntimeError) as caught:
        vt.ProgramCompiler(registry).compile(vt.ProgramSource.from_javascript("imports.js", text))
    first = str(caught.value).split("\n")[1]
    assert first.startswith("P1 imports.js:" + (position or ""))
    assert ("programs cannot import modules" in first) == is_import
    assert ("SyntaxError" in first) != is_import


def test_a_budget_can_only_tighten_the_limits(registry):
    source = vt.ProgramSource.from_javascript("loop.js", "for (;;) {}")
    budget = vt.ProgramRunBudget()
    budget.max_program_operations = 20000
    with pytest.raises(RuntimeError, match="operation limit of 20000"):
        vt.ProgramCompiler(registry).compile(source, budget)
    budget.max_program_operations = 2**64 - 1
    with pytest.raises(RuntimeError, match="operation limit of 1000000 "):
        vt.ProgramCompiler(registry).compile(source, budget)
