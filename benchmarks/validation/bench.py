"""Validation and compilation of graphs with many barrier joins, beside a plain chain.

Two shapes, 4 nodes and 1 barrier per block: "side by side" blocks all start at __start__ (a
node fans out to two branches that a barrier joins); "in sequence" blocks follow one another, each
join leading to the next block. The baseline is a chain of as many nodes with no barrier. A
validator that costs about linear time keeps the ratio to the chain flat as the graph grows; one
that grows faster shows in the ratio.

    python benchmarks/validation/bench.py [--quick] [--sizes 500,1000,...]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vantorel as v  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402
from python_nodes import node  # noqa: E402

NOOP = node("validation-noop", lambda input: [])


def barrier_graph(blocks, in_sequence):
    nodes, edges, barriers = {}, [], []
    previous = "__start__"
    for i in range(blocks):
        split, left, right, join = (f"s{i}", f"l{i}", f"r{i}", f"j{i}")
        for name in (split, left, right, join):
            nodes[name] = NOOP
        edges += [{"from": previous, "to": split}, {"from": split, "to": left},
                  {"from": split, "to": right}]
        barriers.append({"wait_for": [left, right], "then": join})
        if in_sequence:
            previous = join
        else:
            edges.append({"from": join, "to": "__end__"})
    if in_sequence:
        edges.append({"from": previous, "to": "__end__"})
    return {"nodes": nodes, "edges": edges, "barriers": barriers}


def chain_graph(count):
    names = [f"n{i}" for i in range(count)]
    path = ["__start__", *names, "__end__"]
    return {"nodes": {name: NOOP for name in names},
            "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])]}


def main() -> None:
    print_build_info()
    sizes = (500, 1000) if "--quick" in sys.argv else (500, 1000, 2000, 3000)
    if "--sizes" in sys.argv:
        sizes = tuple(int(n) for n in sys.argv[sys.argv.index("--sizes") + 1].split(","))
    ctx = v.NodeContext()
    for blocks in sizes:
        chain = chain_graph(4 * blocks)
        side, seq = barrier_graph(blocks, False), barrier_graph(blocks, True)
        assert v.validate(chain) and v.validate(side) and v.validate(seq)
        repeat = 3 if blocks <= 1000 else 1
        report(f"{blocks} barriers ({4 * blocks} nodes) beside a {4 * blocks}-node chain", {
            "validate(chain)": best_of(lambda: v.validate(chain), repeat=repeat),
            "validate(side by side)": best_of(lambda: v.validate(side), repeat=repeat),
            "validate(in sequence)": best_of(lambda: v.validate(seq), repeat=repeat),
            "GraphEngine.compile(chain)": best_of(lambda: v.GraphEngine.compile(chain, ctx), repeat=repeat),
            "GraphEngine.compile(side by side)": best_of(lambda: v.GraphEngine.compile(side, ctx), repeat=repeat),
            "GraphEngine.compile(in sequence)": best_of(lambda: v.GraphEngine.compile(seq, ctx), repeat=repeat),
        }, baseline="validate(chain)")


if __name__ == "__main__":
    main()
