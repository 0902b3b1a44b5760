"""Import behaviour of the native module: version gate, attributes, cache, submodules."""

import glob
import importlib
import importlib.util
import os
import subprocess
import sys

import pytest

import vantorel
import vantorel_engine
import vantorel_engine._vantorel as native_module


def test_attributes_right_after_import(native):
    assert native.__version__ == "0.12.1"
    assert native._HAVE_LIBCURL is True
    lines = native.__doc__.split("\n")
    assert native.__doc__.endswith("\n")
    assert lines[0].startswith("Vantorel") and lines[0].endswith(" \u2014 Python bindings.")
    assert lines[1] == ""
    assert lines[2].endswith("the public Python surface is")
    assert lines[3] == "the `vantorel` package, which re-exports the symbols below."
    assert len(lines) == 5 and lines[4] == ""


def test_repeated_import_returns_cached_module_unchanged(native):
    saved = native.__version__
    try:
        native.__version__ = "changed by test"
        del sys.modules["vantorel_engine._vantorel"]
        again = importlib.import_module("vantorel_engine._vantorel")
        assert again is native
        assert importlib.reload(again) is native
        assert native.__version__ == "changed by test"
    finally:
        native.__version__ = saved
        sys.modules["vantorel_engine._vantorel"] = native


# The first and last name that each registration function adds, in start-up order: keyword
# defaults and base classes need their types registered earlier.
REGISTRATION_ORDER = [
    ("ChatMessageList", "SendList"),
    ("ToolCall", "SchemaProvider"),
    ("NodeContext", "END_NODE"),
    ("export_schema", "ConditionRegistry"),
    ("GraphState", "NodeFactory"),
    ("ArtifactExecutionMode", "ArtifactProvider"),
    ("TOPOLOGY_SCHEMA_VERSION", "upgrade_topology"),
    ("HookPhase", "create_hook_runtime"),
    ("RuntimeTrustClass", "StrictRuntimeProfile"),
    ("javascript_authoring_capability_manifest", "LocalProgramHost"),
    ("a2a", "a2a"),
    ("mcp", "mcp"),
]


def test_names_are_registered_in_start_up_order(native):
    names = list(vars(native))
    assert names.index("_HAVE_LIBCURL") < names.index("ChatMessageList")
    positions = [(names.index(first), names.index(last)) for first, last in REGISTRATION_ORDER]
    flat = [p for pair in positions for p in pair]
    assert flat == sorted(flat)
    assert names[-1] == "mcp"


@pytest.mark.parametrize("name", ["a2a", "mcp"])
def test_submodules_are_real_modules(native, name):
    sub = getattr(native, name)
    assert sys.modules[f"vantorel_engine._vantorel.{name}"] is sub
    assert sub.__file__ == native.__file__
    assert sub.__doc__


def test_public_package_reexports():
    assert vantorel.__version__ == "0.12.1"
    assert vantorel.NodeInterrupt is vantorel_engine.NodeInterrupt
    err = vantorel.RateLimitError("slow down", retry_after_seconds=3)
    assert str(err) == "slow down" and err.retry_after_seconds == 3
    interrupt = vantorel.NodeInterrupt("approve?", {"amount": 10})
    assert interrupt.reason == "approve?" and interrupt.value == {"amount": 10}


def _other_interpreters():
    roots = glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3"))
    return sorted(p for p in roots if "/3.10" not in p and "/2." not in p)


OTHERS = _other_interpreters()


@pytest.mark.skipif(not OTHERS, reason="no other CPython interpreter on this machine")
@pytest.mark.parametrize("python", OTHERS)
def test_other_interpreters_are_refused(python):
    script = (
        "import importlib.util, os, sys\n"
        # Lazy binding: the version gate must run even where a later symbol is missing.
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "spec = importlib.util.spec_from_file_location('_vantorel', sys.argv[1])\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(repr((str(e), sys.version)))\n"
    )
    out = subprocess.run(
        [python, "-c", script, native_module.__file__],
        capture_output=True, text=True, timeout=60, check=True,
    ).stdout
    message, version = eval(out)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.10, but the interpreter "
        f"version is incompatible: {version}."
    )
