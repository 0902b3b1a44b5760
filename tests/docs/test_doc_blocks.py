"""Every document's code blocks and every example run against the current API.

A document whose code drifts from the API fails here. Blocks run in a child process per
document (its registrations stay there), in a fresh working directory, with `python` on PATH.
"""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from doc_blocks import blocks
from doc_fixtures import SERVICES

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
DOCS = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def run(argv, cwd):
    env = {**os.environ, "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]}
    return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=90)


@pytest.mark.parametrize("doc", DOCS, ids=lambda p: p.name)
def test_document_blocks_run(doc, tmp_path, request):
    found = blocks(doc)
    needed = {name for block in found if not block.skip for name in block.fixtures if name in SERVICES}
    services = {name: request.getfixturevalue(SERVICES[name]) for name in sorted(needed)}
    done = run([sys.executable, str(HERE / "run_doc.py"), str(doc), json.dumps(services)], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


# What each example shows it did, as it prints it.
EXAMPLE_OUTPUT = {
    "javascript_program.py": "ProgramTerminalStatus.Completed {'sent': True",
    "lifecycle_hooks.py": "blocked: vantorel: the BeforeToolExecution boundary is blocked",
    "quickstart.py": "answer: Here you go: sunny and 21 degrees in Oslo.",
    "validate_graph.py": "'x-upgraded-owner': 'support-team'",
}


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(example, tmp_path):
    done = run([sys.executable, str(example)], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert EXAMPLE_OUTPUT[example.name] in done.stdout, done.stdout


BROKEN = "Some text.\n\n```python\nx = 1\n```\n\n"


@pytest.mark.parametrize("tail,message", [
    ("```python\nimport vantorel\nvantorel.NoSuchName\n```\n", "broken.md\", line 9"),
    ("```python\nprint(x + 1)\n```\n<!-- doc-test: prints -->\n```\n3\n```\n",
     "and not what the document shows"),
    ("<!-- doc-test: skip -->\n```python\npass\n```\n", "needs its reason"),
    ("<!-- doc-test: no_such_fixture -->\n```python\npass\n```\n", "no doc fixture named"),
    ("<!-- doc-test: a2a_agent -->\n```python\nprint('elsewhere')\n```\n", "does not show"),
    ("```python\nx = 1\n", "never closed"),
    ("```js\nprogram(() => 1);\n```\n", "JavaScript runs as a program file"),
], ids=["error", "prints", "skip-reason", "fixture-name", "replacement", "unclosed", "loose-js"])
def test_a_drifting_document_fails_where_it_drifts(tmp_path, tail, message):
    doc = tmp_path / "broken.md"
    doc.write_text(BROKEN + tail)
    done = run([sys.executable, str(HERE / "run_doc.py"), str(doc), json.dumps({"a2a_agent": "x"})],
               tmp_path)
    assert done.returncode != 0
    assert message in done.stderr, done.stderr
