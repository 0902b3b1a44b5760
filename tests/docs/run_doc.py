"""Runs the code blocks of one document in order, in one namespace, as a reader would.

    python run_doc.py DOC [SERVICES_JSON]

Python blocks run; a block marked `file NAME` is written to NAME in the working directory before
any block runs (blocks marked with the same name are joined in order), and a JavaScript block
must be one; a block marked `prints` must equal what the Python block before it printed. Tracebacks point at the document's lines.
"""

from __future__ import annotations

import contextlib
import io
import json
import pathlib
import sys

from doc_blocks import blocks
from doc_fixtures import FIXTURES


class Tee(io.StringIO):
    def write(self, text):
        sys.__stdout__.write(text)
        return super().write(text)


def main(doc: pathlib.Path, services: dict) -> None:
    found = blocks(doc)
    files: dict[str, list[str]] = {}
    for block in found:
        if block.lang in ("js", "javascript") and not block.skip and not any(
                name.startswith("file ") for name in block.fixtures):
            raise SystemExit(f"{doc}:{block.line}: JavaScript runs as a program file: mark the "
                             "block `file NAME` for a Python block to read, or `skip: reason`")
        for name in block.fixtures:
            if name.startswith("file "):
                files.setdefault(name[len("file "):].strip(), []).append(block.code)
            elif name != "prints" and name not in FIXTURES:
                raise SystemExit(f"{doc}:{block.line}: no doc fixture named {name!r}; "
                                 f"known: {', '.join(sorted(FIXTURES))}, file NAME, prints")
    for name, parts in files.items():
        pathlib.Path(name).write_text("\n".join(parts) + "\n")

    namespace = {"__name__": "__doc_block__"}
    printed = None
    for block in found:
        if block.skip:
            continue
        if "prints" in block.fixtures:
            if printed is None:
                raise SystemExit(f"{doc}:{block.line}: a `prints` block must follow a Python block")
            if printed.rstrip() != block.code.rstrip():
                raise SystemExit(f"{doc}:{block.line}: the block before printed\n{printed}\n"
                                 f"and not what the document shows:\n{block.code}")
            continue
        if block.lang != "python":
            continue
        code = block.code
        for name in block.fixtures:
            if name.startswith("file "):
                continue
            for shown, real in (FIXTURES[name](namespace, services) or {}).items():
                if shown not in code:
                    raise SystemExit(f"{doc}:{block.line}: fixture {name} replaces {shown!r}, "
                                     "which the block does not show")
                code = code.replace(shown, real)
        out = Tee()
        with contextlib.redirect_stdout(out):
            exec(compile("\n" * (block.line - 1) + code, str(doc), "exec"), namespace)
        printed = out.getvalue()


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]).resolve(), json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
