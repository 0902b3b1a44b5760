#!/usr/bin/env python3
"""Fails when the engine's areas stop forming layers.

An area is a folder of libvantorel/ (its public headers sit in include/vantorel/<area>/). A source
file may include its own area's headers and the public headers of other areas; a path into
another area's folder, or a public header including a private one, is reported, and so is any
circle among the areas.
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def area_of(path: Path, root: Path) -> str:
    parts = path.relative_to(root).parts
    return parts[2] if parts[0] == "include" else parts[0]


def main(root: Path) -> int:
    problems, edges = [], {}
    for source in sorted(root.rglob("*")):
        if source.suffix not in (".hpp", ".cpp") or source.relative_to(root).parts[0] == "tests":
            continue
        area, public = area_of(source, root), source.relative_to(root).parts[0] == "include"
        for name in INCLUDE.findall(source.read_text(encoding="utf-8")):
            if name.startswith("vantorel/"):
                edges.setdefault(area, set()).add(name.split("/")[1])
                continue
            target = next((p.resolve() for p in (source.parent / name, root / name) if p.is_file()), None)
            if target is None:
                continue  # a third-party header
            where = f"{source.relative_to(root)}: \"{name}\""
            if public:
                problems.append(f"{where}: a public header includes a private one")
            elif area_of(target, root.resolve()) != area:
                problems.append(f"{where}: reaches into another area's private folder; include its public header")
    edges = {a: {b for b in targets if b != a} for a, targets in edges.items()}

    state = {}  # area -> "open" while on the path, "done" after

    def visit(area, path):
        state[area] = "open"
        for nxt in sorted(edges.get(area, ())):
            if state.get(nxt) == "open":
                problems.append("areas include each other in a circle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, path + [nxt])
        state[area] = "done"

    for area in sorted(edges):
        if area not in state:
            visit(area, [area])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "libvantorel")))
