"""What one host's runs hold at once: a burst of runs that each fill their heap stays within the
host's ceiling (the runs past it end with heap_limit, and what they held is given back), while
many runs that mostly wait still run side by side. The burst runs in a child process, whose
peak resident memory is its own (read from /proc, as ru_maxrss would also hold the pytest
process's peak from before the child's exec)."""

import json
import os
import subprocess
import sys
import time

import pytest

import vantorel_engine._vantorel as vt

pytestmark = pytest.mark.timeout(300)

TS = vt.ProgramTerminalStatus

# Each run fills 30 MiB of its 32 MiB heap and holds it while the others start.
HUNGRY = """
program(() => {
  const bytes = new Uint8Array(30 * 2 ** 20);
  bytes.fill(1);
  let sum = 0;
  for (let i = 0; i < 2000000; i++) sum += bytes[i & 1023];
  return sum > 0 ? 1 : 0;
});
"""

# Starts 20 hungry runs at once on one host, then one more once they have ended; prints their
# statuses, failure codes and messages, and the process's peak resident memory.
BURST = r"""
import json, sys
import vantorel_engine._vantorel as vt

host = vt.LocalProgramHost(vt.ProgramRegistryBuilder().build(), "tenant-a", vt.ProgramRunBudget(),
                           scheduler_threads=4)
version = host.compile_admit(vt.ProgramSource.from_javascript("hungry.js", sys.stdin.read()),
                             vt.ProgramRunBudget())
budget = vt.ProgramRunBudget()
budget.max_program_operations = 2 ** 62
handles = [host.start(version, None, budget) for _ in range(20)]
results = [handle.wait() for handle in handles]
results.append(host.run(version, None, budget))
print(json.dumps({
    "runs": [[str(r.status).split(".")[-1], (r.failure or {}).get("code"),
              (r.failure or {}).get("message")] for r in results],
    "rss_mib": int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0]) // 1024}))
"""

# 20 runs hold 600 MiB and more without a bound shared by the host's runs. A sanitizer's
# allocator keeps freed blocks for a while, and its own bookkeeping, beyond that.
RSS_MIB = 2048 if "asan" in os.environ.get("LD_PRELOAD", "") else 480


def test_a_burst_of_hungry_runs_stays_within_the_host_ceiling():
    done = subprocess.run([sys.executable, "-c", BURST], input=HUNGRY, text=True,
                          capture_output=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.splitlines()[-1])
    runs = report["runs"]
    for status, code, message in runs:
        assert status == "Completed" or (status, code) == ("BudgetExhausted", "heap_limit"), runs
        assert code is None or "host's runs together hold its ceiling" in message, message
    assert any(status == "Completed" for status, _, _ in runs[:-1]), runs
    assert runs[-1][0] == "Completed", runs  # what the burst held was given back
    assert report["rss_mib"] < RSS_MIB, report


# Four runs at once each return a short JSON text of 8 million empty arrays: read whole, each
# held more than a GiB outside every heap.
OUTPUTS = r"""
import json, sys
import vantorel_engine._vantorel as vt

host = vt.LocalProgramHost(vt.ProgramRegistryBuilder().build(), "tenant-a", vt.ProgramRunBudget(),
                           scheduler_threads=4)
version = host.compile_admit(vt.ProgramSource.from_javascript(
    "wide.js", "program(() => Array(8000).fill(Array(1000).fill([])));"), vt.ProgramRunBudget())
budget = vt.ProgramRunBudget()
budget.max_program_operations = 2 ** 62
handles = [host.start(version, None, budget) for _ in range(4)]
results = [handle.wait() for handle in handles]
print(json.dumps({
    "runs": [[str(r.status).split(".")[-1], (r.failure or {}).get("code")] for r in results],
    "rss_mib": int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0]) // 1024}))
"""


def test_outputs_of_runs_at_once_are_held_to_their_heaps():
    done = subprocess.run([sys.executable, "-c", OUTPUTS], text=True, capture_output=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["runs"] == [["BudgetExhausted", "heap_limit"]] * 4, report
    assert report["rss_mib"] < RSS_MIB, report


class Sleep:
    """Waits a second, as a model call or a slow tool would."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        time.sleep(1)
        return vt.ChannelWrite("n", 1)

    def get_name(self):
        return self.name


def test_many_waiting_runs_run_side_by_side():
    vt.NodeFactory.register_type("bounds_sleep", lambda name, config, ctx: Sleep(name))
    registry = vt.ProgramRegistryBuilder().add_registered_node(
        "bounds_sleep", "1.0.0", "sha256:sleep").build()
    host = vt.LocalProgramHost(registry, "tenant-a", vt.ProgramRunBudget(), scheduler_threads=4)
    version = host.compile_admit(vt.ProgramSource.from_javascript("wait.js", """
        const wait = graph("wait").channel("n").node("s", "bounds_sleep")
          .edge(START, "s").edge("s", END).seal();
        program((input, run) => run.graph(wait, { n: 0 }).n);"""), vt.ProgramRunBudget())
    started = time.monotonic()
    handles = [host.start(version, None, vt.ProgramRunBudget()) for _ in range(48)]
    results = [handle.wait() for handle in handles]
    assert [(r.status, r.output) for r in results] == [(TS.Completed, 1)] * 48
    # About a second side by side; 48 one after another, or a few at a time, take far longer.
    assert time.monotonic() - started < 16
