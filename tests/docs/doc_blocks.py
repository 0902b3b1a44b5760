"""The code blocks of a Markdown document, with the marker that may stand before each.

A marker is an HTML comment on the line before a block (blank lines may come between):

    <!-- doc-test: a2a_agent, graph -->     names of fixtures the block needs (doc_fixtures.py)
    <!-- doc-test: skip: <reason> -->       the block is not run, for the reason given
"""

from __future__ import annotations

import dataclasses
import pathlib
import re

FENCE = re.compile(r"^(?P<indent>[ \t]*)```(?P<lang>[\w-]*)[ \t]*$")
MARKER = re.compile(r"^\s*<!--\s*doc-test:\s*(?P<what>.*?)\s*-->\s*$")


@dataclasses.dataclass
class Block:
    lang: str
    line: int  # of the block's first line of code, counted from 1
    code: str
    fixtures: list[str]
    skip: str | None  # the reason, for a block that is not run


def blocks(path: pathlib.Path) -> list[Block]:
    lines = path.read_text().splitlines()
    found, marker, i = [], None, 0
    while i < len(lines):
        line = lines[i]
        opening = FENCE.match(line)
        if not opening:
            if MARKER.match(line):
                marker = MARKER.match(line).group("what")
            elif line.strip():
                marker = None
            i += 1
            continue
        indent, start = opening.group("indent"), i + 1
        i = start
        while i < len(lines) and lines[i].strip() != "```":
            i += 1
        if i == len(lines):
            raise ValueError(f"{path}:{start}: a code block is never closed")
        code = "\n".join(text[len(indent):] if text.startswith(indent) else text.lstrip()
                         for text in lines[start:i])
        found.append(_block(path, opening.group("lang"), start + 1, code, marker))
        marker, i = None, i + 1
    return found


def _block(path, lang, line, code, marker):
    if marker is None:
        return Block(lang, line, code, [], None)
    if marker.startswith("skip"):
        reason = marker[len("skip"):].lstrip(":").strip()
        if not reason:
            raise ValueError(f"{path}:{line}: a skipped block needs its reason (skip: why)")
        return Block(lang, line, code, [], reason)
    return Block(lang, line, code, [name.strip() for name in marker.split(",") if name.strip()], None)
