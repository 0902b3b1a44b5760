"""A run killed with SIGKILL part-way resumes from its SQLite file in another process, with every
step applied exactly once."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from vantorel_engine import _vantorel as v

STEPS = 30

_PROGRAM = textwrap.dedent(f"""
    import sys, time
    from vantorel_engine import _vantorel as v

    class Step:
        def __init__(self, name):
            self.name = name
        def run(self, input):
            time.sleep(0.02)
            return v.ChannelWrite("log", [self.name])

    v.NodeFactory.register_type("crash_step", lambda name, config, ctx: Step(name))
    nodes = {{f"s{{i}}": {{"type": "crash_step"}} for i in range({STEPS})}}
    edges = [{{"from": "__start__", "to": "s0"}}]
    edges += [{{"from": f"s{{i}}", "to": f"s{{i + 1}}"}} for i in range({STEPS} - 1)]
    edges.append({{"from": "s{STEPS - 1}", "to": "__end__"}})
    graph = {{"name": "crash", "channels": {{"log": {{"reducer": "append", "default": []}}}},
              "nodes": nodes, "edges": edges}}
    engine = v.GraphEngine.compile(graph, v.NodeContext(), v.SqliteCheckpointStore(sys.argv[1]))
    if sys.argv[2] == "run":
        engine.run(v.RunConfig(thread_id="t", max_steps=100))
    else:
        print(engine.resume("t").output["log"])
""")


@pytest.mark.timeout(120)
def test_killed_run_resumes_from_sqlite(tmp_path):
    path = str(tmp_path / "crash.db")
    proc = subprocess.Popen([sys.executable, "-c", _PROGRAM, path, "run"])
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(0.05)
        try:
            if len(v.SqliteCheckpointStore(path).list("t", -1)) >= 8:
                break
        except RuntimeError:
            pass  # the file is still being created
    proc.send_signal(signal.SIGKILL)
    assert proc.wait(timeout=30) == -signal.SIGKILL

    saved = v.SqliteCheckpointStore(path).load_latest("t")
    assert 0 < len(saved.channel_values["log"]) < STEPS
    out = subprocess.run([sys.executable, "-c", _PROGRAM, path, "resume"], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    assert out.strip() == str([f"s{i}" for i in range(STEPS)])
