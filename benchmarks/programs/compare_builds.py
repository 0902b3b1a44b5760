"""The program workloads of this build beside another build of the engine, in one run: each
round runs every workload in a fresh interpreter of each build, alternating, so both see the
same load on a shared machine. Each round keeps a workload's best of five calls; the medians
over the rounds and the ratio of this build to the other are printed.

Workloads: the program that runs a sealed 10-node graph 1,000 times, compiling a program that
builds a 100-node graph (the authoring vocabulary at work), and a program whose loop calls the
builtins that charge the memory they go through against the clock (short string searches and
comparisons, Map lookups, typed and dense array searches) a few hundred thousand times, and one
whose loop compiles and matches regular expressions (small ones each turn, a class and an
alternation of a thousand parts now and then, a back reference), one whose loop does arithmetic
on BigInts of up to 8 Kibit and converts some to and from decimal text (the operations that
charge what they go through), an async main that awaits an async function 100,000 times
and a Promise.all of a thousand (the promise and async-function machinery), and one whose loop
reads numbers and JSON from text, normalizes and compares short strings, moves elements within a
small dense array and compiles a small function now and then (the passes and moves charged by
length, the charged name lookups of the compiler).

    python benchmarks/programs/compare_builds.py OTHER

OTHER is a folder holding the other build's staged module (as `cmake --install BUILD --prefix
OTHER`, with python/vantorel_engine and python/vantorel copied beside it); this build is the
one the running interpreter imports.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from common import compare_builds  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 9

WORKER = r"""
import json, os, sys
sys.path[:0] = [sys.argv[1], os.path.dirname(sys.argv[1])]
from common import best_times
import vantorel as v
from bench import REGISTRY, looped_program_text, program_text

BUILTINS = '''
program((input) => {
  const words = ["alpha", "beta", "gamma", "delta"], m = new Map(words.map((w, i) => [w, i]));
  const bytes = new Uint8Array(64), list = [1, 2, 3, 4, 5, 6, 7, 8];
  let hits = 0;
  for (let i = 0; i < input.n; i++) {
    const w = words[i & 3];
    hits += w.indexOf("ta") + (w.includes("mm") ? 1 : 0) + (w === "beta" ? 1 : 0);
    hits += m.get(w) + bytes.indexOf(1) + list.indexOf(8) + w.split("l").length;
  }
  return hits;
});
'''

REGEX = '''
program((input) => {
  const words = [];
  for (let i = 0; i < 1000; i++) words.push("w" + i);
  let hits = 0;
  for (let i = 0; i < input.n; i++) {
    const w = "user" + i + "@example.com";
    hits += new RegExp("^(\\\\w+)@(\\\\w+)\\\\.com$").test(w) ? 1 : 0;
    hits += /[a-z]+(\\d*)/.exec(w)[1].length + "a,b;c d".split(/[,; ]/).length;
    hits += /(ab+)\\1/.test("xabbabb" + i) ? 1 : 0;
    if (i % 100 === 0) {
      hits += new RegExp("^(" + words.join("|") + ")$").test("w" + (i % 1000)) ? 1 : 0;
      hits += new RegExp("[" + words.join("") + "]+", "i").test(w) ? 1 : 0;
    }
  }
  return hits;
});
'''

BIGINTS = '''
program((input) => {
  const m = (1n << 4096n) - 159n;
  let x = 1n, s = 0n, digits = 0;
  for (let i = 0; i < input.n; i++) {
    x = (x * 6364136223846793005n + 1442695040888963407n) % m;
    s += x / 12345678901234567n + (x * x) % 1000003n;
    if (i % 100 === 0) {
      digits += x.toString().length + BigInt("1" + "0".repeat(i % 300)).toString().length;
    }
  }
  return [digits, (s % 1000n).toString()];
});
'''

AWAITS = '''
program(async (input) => {
  async function step(i) { await null; return i & 7; }
  let total = 0;
  for (let i = 0; i < input.n; i++) total += await step(i);
  const all = await Promise.all(Array.from({ length: 1000 }, (_, i) => step(i)));
  return total + all.length;
});
'''


TEXTS = '''
program((input) => {
  const list = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16];
  let hits = 0;
  for (let i = 0; i < input.n; i++) {
    hits += JSON.parse('{"a":[1,2,' + (i & 7) + ']}').a[2] + Number(" " + i) % 7;
    hits += Number(BigInt("" + i) & 7n) + "cafe\\u0301".normalize().length;
    hits += "r\\u00e9sum\\u00e9".localeCompare("resume") + list.copyWithin(0, 1)[0];
    list.unshift(list.pop());
    list.splice(3, 1, list.splice(9, 1)[0]);
    if (i % 100 === 0) hits += Function("a", "let b = a + 1, c = b * 2; return c - b;")(i) & 1;
  }
  return hits;
});
'''


def workloads():
    host = v.LocalProgramHost(REGISTRY, "bench", v.ProgramRunBudget())
    looped = host.compile_admit(
        v.ProgramSource.from_javascript("loop.js", looped_program_text(10, 1000)),
        v.ProgramRunBudget())
    builtins = host.compile_admit(v.ProgramSource.from_javascript("builtins.js", BUILTINS),
                                  v.ProgramRunBudget())
    regex = host.compile_admit(v.ProgramSource.from_javascript("regex.js", REGEX),
                               v.ProgramRunBudget())
    bigints = host.compile_admit(v.ProgramSource.from_javascript("bigints.js", BIGINTS),
                                 v.ProgramRunBudget())
    awaits = host.compile_admit(v.ProgramSource.from_javascript("awaits.js", AWAITS),
                                v.ProgramRunBudget())
    texts = host.compile_admit(v.ProgramSource.from_javascript("texts.js", TEXTS),
                               v.ProgramRunBudget())
    compiler = v.ProgramCompiler(REGISTRY)
    chain = v.ProgramSource.from_javascript("chain.js", program_text(100))
    budget = v.ProgramRunBudget()
    budget.max_core_steps = 10 * 1000
    budget.max_program_operations = 2 ** 62

    def run(version, value):
        result = host.run(version, value, budget)
        assert result.status == v.ProgramTerminalStatus.Completed, result.failure

    return {
        "run.graph x1000": lambda: run(looped, {"log": []}),
        "compile a 100-node graph": lambda: compiler.compile(chain),
        "builtin calls x300000": lambda: run(builtins, {"n": 50000}),
        "regex compiles x20000": lambda: run(regex, {"n": 5000}),
        "bigint arithmetic x5000": lambda: run(bigints, {"n": 5000}),
        "awaits x100000": lambda: run(awaits, {"n": 100000}),
        "text and array calls x20000": lambda: run(texts, {"n": 20000}),
    }


print(json.dumps(best_times(workloads(), 5)))
"""


if __name__ == "__main__":
    compare_builds(WORKER, HERE, ROUNDS, __doc__)
