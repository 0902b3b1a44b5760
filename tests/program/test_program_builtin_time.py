"""Builtins held to the wall time and to cancel (string searches that are quadratic within one
call, loops of one-pass builtins over large strings and typed arrays, regular expressions whose
compiling is quadratic in their size, arithmetic on BigInts of a million bits, normalizing a run
of combining marks, compiling tens of thousands of declarations, loops of passes over strings that
allocate nothing and of moves within dense arrays, walks of a long prototype chain, copies of a
large object, duplicate checks of long parameter lists, a large graph sealed while running), a
thrown value whose formatting hits a limit or that has no text, and what the vocabulary costs in
operations. What could run for hours runs in a child process, with generous bounds on its time
and memory."""

import subprocess
import sys
import time

import pytest

import vantorel_engine._vantorel as vt
from test_program_limits import (  # noqa: F401 (echo_node registers the node type host_for names)
    COMPILE_CHILD, admit, budget, echo_node, host_for, run_in_child)

pytestmark = pytest.mark.timeout(300)

TS = vt.ProgramTerminalStatus

# Far above what a limit of a few hundred milliseconds needs, far below the seconds to hours
# these snippets ran for when the builtins did not look at the clock. The memory bound leaves room
# for a sanitizer's quarantine, which holds freed strings for a while.
SECONDS = 5
RSS_MIB = 2048


def search(n, m):
    """A text of 2^n "a"s and a pattern of 2^m "a"s then "b": a naive search compares about
    2^(n+m) characters."""
    return f'const s = "a".repeat(2 ** {n}), p = "a".repeat(2 ** {m}) + "b";'


SEARCHES = [
    search(18, 17) + "s.indexOf(p);",
    search(18, 17) + "s.lastIndexOf(p);",
    search(18, 17) + "s.includes(p);",
    search(18, 17) + "s.split(p);",
    search(18, 17) + "s.replaceAll(p, '');",
    search(20, 19) + "s.indexOf(p);",
]
# One pass each, in a loop: the loop's ticks alone look at the clock far too seldom.
SCAN_LOOPS = [
    'const t = "a".repeat(2 ** 24); for (;;) t.indexOf("b");',
    "const u = new Uint8Array(2 ** 24); for (;;) u.lastIndexOf(1);",
    "const f = new Float64Array(2 ** 20).map((x, i) => i % 7); for (;;) { f.reverse(); f.sort(); }",
    'const a = "x".repeat(2 ** 23), b = "x".repeat(2 ** 23 - 1) + "x"; for (;;) a === b;',
    "const d = []; for (let i = 0; i < 2 ** 20; i++) d.push(i); for (;;) d.includes(-1);",
]
# Each operation on BigInts near the 1 Mibit cap is quadratic in their size: a few tenths of a
# second of one builtin call.
BIG = "const a = (1n << 524000n) - 12345n, b = (1n << 262000n) - 777n, c = a * a;"
BIGINTS = [
    BIG + "for (;;) a * a;",
    BIG + "for (;;) c / b;",
    BIG + "for (;;) c % b;",
    "const a = (1n << 32000n) - 12345n; for (;;) a ** 32n;",
    BIG + "for (;;) c.toString();",
    'const s = "9".repeat(300000); for (;;) BigInt(s);',
]
# Canonical reordering and composing are quadratic in a run of combining marks.
MARKS = 'const s = "\\u0301".repeat(40000) + "\\u0316".repeat(40000);'
NORMALIZING = [MARKS + "s.normalize();", MARKS + "s.normalize('NFD');", MARKS + "s.localeCompare(s);"]


def names(n, form):
    """JavaScript that builds a text of n declarations or names."""
    return f"Array.from({{ length: {n} }}, (_, i) => {form}).join('')"


# The compiler looks each name up among those declared before it, one by one.
PARSING = [
    "(0, eval)('var ' + " + names(150000, "'v' + i + ','") + " + 'w');",
    "Function(" + names(60000, "'let v' + i + ';'") + ");",
    "Function(" + names(30000, "'let v' + i + ';'") + " + 'v0;'.repeat(100000));",
    "Function('class C {' + " + names(60000, "'#p' + i + ';'") + " + '}');",
]
# One pass over 16 Mi spaces each, allocating nothing, in a loop.
SPACES = 'const sp = "1".padStart(2 ** 24);'
STRING_PASSES = [SPACES + "for (;;) JSON.parse(sp);", SPACES + "for (;;) Number(sp);",
                 SPACES + "for (;;) BigInt(sp);", SPACES + "for (;;) (0, eval)(sp);"]
# Moves within a dense array of 1 Mi elements, one call each.
DENSE = "const d = []; for (let i = 0; i < 2 ** 20; i++) d.push(i);"
ARRAY_MOVES = [DENSE + "for (;;) d.copyWithin(0, 1);", DENSE + "for (;;) { d.unshift(0); d.pop(); }",
               DENSE + "for (;;) { d.splice(0, 0, 1); d.pop(); }"]
# A sort that may still be going when the wall time runs out, and main returning right after it.
RETURNING = [
    "const f = new Float64Array(2 ** 21); "
    "for (let i = 0; i < f.length; i++) f[i] = (i * 7919) % 1000003; f.sort();",
]


def code_points(n):
    """n distinct code points two apart (none a surrogate or a line terminator): a class of them
    is n ranges, merged one by one as the pattern is compiled."""
    points = (c for c in range(0x100, 0x110000, 2)
              if not 0xD800 <= c < 0xE000 and c not in (0x2028, 0x2029))
    return "".join(chr(next(points)) for _ in range(n))


CLASS_30K = "[" + code_points(30000) + "]"
CLASS_100K = "[" + code_points(100000) + "]"
# Compiling these took from 9 to 58 times a 300 ms budget, without a look at the clock.
REGEX_COMPILES = [
    f'new RegExp("{CLASS_30K}", "u");',
    f'new RegExp("{CLASS_100K}", "u");',
    'new RegExp("' + "|".join(f"x{i}" for i in range(100000)) + '");',
    f"/{CLASS_30K}/u;",  # a literal, compiled as the program text is read
]
# A match whose back references each compare what their group holds, between two looks at the
# clock.
BACK_REFERENCES = [
    "new RegExp('(a*)' + '\\\\1'.repeat(1000)).test('a'.repeat(100000) + 'b');",
]


# A chain of 100,000 prototypes, each lookup of a name it lacks a walk of all of them; built in
# about 300,000 operations.
CHAIN = "let o = {}; for (let i = 0; i < 100000; i++) o = Object.create(o);"
# Statements with no tick between them (no call, no loop turn), each one walk of the chain; or
# calls and elements, each a tick doing one walk.
CHAIN_WALKS = [
    CHAIN + "Function('o', 'o.x;'.repeat(2000))(o);",
    CHAIN + "Function('o', \"'x' in o;\".repeat(2000))(o);",
    CHAIN + "Function('o, F', 'o instanceof F;'.repeat(2000))(o, function F() {});",
    CHAIN + "Function('o', 'with (o) {' + 'typeof x;'.repeat(2000) + '}')(o);",
    CHAIN + "Function('o', 'o.x = 1; delete o.x;'.repeat(4000))(o);",
    CHAIN + "for (;;) Object.setPrototypeOf({}, o);",
    CHAIN + "JSON.stringify(Array(100000).fill(o));",
]
# A 100,000-key object copied many times in one call, or by many spreads in one function.
WIDE = "const big = {}; for (let i = 0; i < 100000; i++) big['k' + i] = 0;"
COPIES = [
    WIDE + "Object.assign({}, ...Array(2000).fill(big));",
    WIDE + "Function('b', 'return {' + '...b,'.repeat(1000) + '};')(big);",
    WIDE + "const rest = ({ x, ...r }) => 0; for (;;) rest(big);",
]
# Each parameter is compared with every one before it, where duplicates are refused.
PARAMETERS = names(65000, "'p' + i").replace(".join('')", ".join(',')")
PARAMETER_CHECKS = [
    f"(0, eval)('(' + {PARAMETERS} + ') => 0');",
    f"Function(('(' + {PARAMETERS} + ') => 0;').repeat(8));",
    f"Function('\"use strict\"; return function (' + {PARAMETERS} + ') {{}};');",
    f"Function('return function (' + {PARAMETERS} + ', [q]) {{}};');",
]

# A graph of 8,000 nodes sealed while running: checking and compiling it for run.graph is the
# engine's work, in proportion to its size; the run's wall time and cancel are looked at before
# and after each step.
SEALED_WHILE_RUNNING = (
    'program((input, run) => { const g = graph("wide").channel("x"); '
    'for (let i = 0; i < 8000; i++) g.node("n" + i, "limits_echo"); g.edge(START, "n0"); '
    'for (let i = 1; i < 8000; i++) g.edge("n" + (i - 1), "n" + i); '
    'g.edge("n7999", END); run.graph(g.seal(), { x: 1 }); for (;;); });')


def program(body):
    return f"program(() => {{ {body} return 1; }});"


def check_bounded(results, expected):
    for result in results:
        assert (result["status"], result["code"]) == expected, result
        assert result["seconds"] < SECONDS, result
    assert results[-1]["rss_mib"] < RSS_MIB, results[-1]


# The chain and the object take a few tenths of a second to build: those rows get the time to
# reach the walks and copies they are about.
def test_chain_walks_copies_and_parameter_checks_end_at_the_wall_time():
    rows = [[program(body), {"wall_time_ms": 1500 if body in CHAIN_WALKS + COPIES else 300,
                             "max_program_operations": 2 ** 62}]
            for body in CHAIN_WALKS + COPIES + PARAMETER_CHECKS]
    rows.append([SEALED_WHILE_RUNNING, {"wall_time_ms": 300, "max_program_operations": 2 ** 62}])
    results = run_in_child(rows)
    assert len(results) == len(rows)
    check_bounded(results, ("TimedOut", "wall_time_limit"))


def test_searches_and_scan_loops_end_at_the_wall_time():
    rows = [[program(body), {"wall_time_ms": 300, "max_program_operations": 2 ** 62}]
            for body in SEARCHES + SCAN_LOOPS + RETURNING + REGEX_COMPILES + BACK_REFERENCES + BIGINTS
            + NORMALIZING + PARSING + STRING_PASSES + ARRAY_MOVES]
    results = run_in_child(rows)
    assert len(results) == len(rows)
    check_bounded(results, ("TimedOut", "wall_time_limit"))


@pytest.mark.parametrize("body", [SEARCHES[-1], REGEX_COMPILES[1], BIGINTS[1], NORMALIZING[0],
                                  PARSING[1], STRING_PASSES[0], ARRAY_MOVES[0], PARAMETER_CHECKS[1],
                                  CHAIN_WALKS[0], COPIES[0]],
                         ids=["search", "regex", "bigint", "normalize", "parse", "JSON.parse",
                              "copyWithin", "parameters", "chain", "assign"])
def test_a_search_or_a_regex_compile_is_cancelled(body):
    rows = [[program(body), {"max_program_operations": 2 ** 62}]]
    # After the chain or the object is built.
    results = run_in_child(rows, cancel_after=1.0 if body in CHAIN_WALKS + COPIES else 0.3)
    check_bounded(results, ("Cancelled", "cancelled"))


@pytest.mark.parametrize("top_level", [
    SEARCHES[-1], f"/{CLASS_100K}/u;", NORMALIZING[0],
    "(function () {" + "".join(f"let v{i};" for i in range(60000)) + "})();",
    CHAIN_WALKS[0],
    ("(" + ",".join(f"p{i}" for i in range(65000)) + ") => 0;\n") * 4,
], ids=["search", "regex", "normalize", "declarations", "chain", "parameters"])
def test_a_search_or_a_regex_at_compile_time_ends_at_the_wall_time(top_level):
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", COMPILE_CHILD],
                          input=top_level + "program(() => 1);", text=True,
                          capture_output=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "'P2'" in done.stdout, done.stdout
    assert time.monotonic() - started < SECONDS + 2  # the compile's budget is 1.5 s


# A thrown value's formatting runs the program's code: a limit it hits is what ended the run.
THROWN = [
    ("throw { toString() { for (;;) {} } };", {"max_program_operations": 100000},
     "operation_limit"),
    ("throw { toString() { for (;;) {} } };", {"wall_time_ms": 300, "max_program_operations": 2 ** 62},
     "wall_time_limit"),
    ("throw { toString() { const xs = []; for (;;) xs.push('x'.repeat(1024) + xs.length); } };",
     {}, "heap_limit"),
    ("throw { toString() { const f = () => f() + 1; return f(); } };", {}, "stack_limit"),
    ("const e = new Error('x'); Object.defineProperty(e, 'stack', { get() { for (;;) {} } }); "
     "throw e;", {"max_program_operations": 100000}, "operation_limit"),
]


def test_a_limit_hit_while_formatting_a_thrown_value_ends_the_run_with_it():
    rows = [[program(body), fields] for body, fields, _ in THROWN]
    results = run_in_child(rows)
    assert [(r["status"], r["code"]) for r in results] == \
        [("TimedOut" if code == "wall_time_limit" else "BudgetExhausted", code)
         for _, _, code in THROWN], results


def test_a_limit_hit_while_formatting_at_compile_time_is_a_limit():
    compiler = vt.ProgramCompiler(vt.ProgramRegistryBuilder().build())
    source = vt.ProgramSource.from_javascript("p.js", THROWN[0][0] + "program(() => 1);")
    with pytest.raises(RuntimeError, match=r"\nP2 .*operation limit"):
        compiler.compile(source, budget(max_program_operations=100000))


# A thrown value with no text of its own is described rather than reported as an empty message,
# at run time and at the top level alike.
@pytest.mark.parametrize("thrown, described", [
    ("Symbol('x')", "a Symbol"),
    ("Object.create(null)", "an object with no string form"),
    ("{ toString() { throw new Error('no'); } }", "an object with no string form"),
], ids=["symbol", "no prototype", "toString throws"])
def test_a_thrown_value_with_no_text_says_what_was_thrown(thrown, described):
    host = host_for()
    result = host.run(admit(host, f"program(() => {{ throw {thrown}; }});"), None, budget())
    assert (result.status, result.failure["code"]) == (TS.Failed, "program_error"), result.failure
    assert result.failure["message"].startswith(f"the program threw {described}"), result.failure
    compiler = vt.ProgramCompiler(vt.ProgramRegistryBuilder().build())
    with pytest.raises(RuntimeError, match=f"top level failed: the program threw {described}"):
        compiler.compile(vt.ProgramSource.from_javascript("p.js", f"throw {thrown};"))


def chain(nodes):
    return (f'const g = graph("chain").channel("x");\n'
            f'for (let i = 0; i < {nodes}; i++) g.node("n" + i, "limits_echo");\n'
            f'g.edge(START, "n0");\n'
            f'for (let i = 1; i < {nodes}; i++) g.edge("n" + (i - 1), "n" + i);\n'
            f'g.edge("n{nodes - 1}", END).seal();\n')


# Each vocabulary call is one operation, plus at most one per element of the program's data it
# walks, plus whatever program code it runs (a getter, a toJSON); its own JavaScript is not.
@pytest.mark.parametrize("text, least, most", [
    # A call and a loop turn (two ticks) for each of 100 nodes and 99 edges.
    (chain(100) + "program(() => 1);", 597, 620),
    # The config's 20,000 elements, walked once; the input they come from is not the program's.
    ('program((input) => { graph("g").node("e", "limits_echo", { items: input.items }); '
     "return 1; });", 20000, 20010),
    ('program(() => { graph("g").channel("x", { get default() { for (let i = 0; i < 5000; i++); '
     "return 0; } }); return 1; });", 10000, 10010),
], ids=["chain of 100", "config of 20000", "getter"])
def test_the_vocabulary_costs_its_calls_and_the_data_it_walks(text, least, most):
    host = host_for()
    version = admit(host, text)
    result = host.run(version, {"items": [1] * 20000}, vt.ProgramRunBudget())
    assert result.status == TS.Completed, result.failure
    assert least <= result.usage.program_operations <= most


def test_a_500_node_graph_fits_in_100000_operations():
    host = host_for()
    limit = budget(max_program_operations=100000)
    version = host.compile_admit(
        vt.ProgramSource.from_javascript("p.js", chain(500) + "program(() => 1);"), limit)
    result = host.run(version, None, limit)
    assert result.status == TS.Completed, result.failure
