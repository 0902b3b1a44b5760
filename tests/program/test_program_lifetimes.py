"""Program runs in flight while their host, version or handle goes away, and interpreters that
exit with program runs in flight. The exit cases each run in an interpreter of their own: what
is checked is how that interpreter ends."""

import gc
import subprocess
import sys
import textwrap
import threading

import pytest

import vantorel_engine._vantorel as vt

pytestmark = pytest.mark.timeout(180)

TS = vt.ProgramTerminalStatus

_COMMON = textwrap.dedent(
    """
    import threading, time
    import vantorel_engine._vantorel as vt

    inside = threading.Event()

    class Sleepy:
        def __init__(self, name): self.name = name
        def run(self, input):
            inside.set()
            time.sleep(0.05)
            return vt.ChannelWrite("n", (input.state.get("n") or 0) + 1)
        def get_name(self): return self.name

    vt.NodeFactory.register_type("exit_sleepy", lambda name, config, ctx: Sleepy(name))
    registry = (vt.ProgramRegistryBuilder()
                .add_registered_node("exit_sleepy", "1.0.0", "sha256:s")
                .add_registered_node("tool_dispatch", "1.0.0", "sha256:t")
                .add_registered_reducer("append", "1.0.0", "sha256:a").build())
    host = vt.LocalProgramHost(registry, "t", vt.ProgramRunBudget(), scheduler_threads=2)
    endless = vt.ProgramRunBudget()
    endless.max_program_operations = 2**62
    endless.max_core_steps = 2**40
    loop = host.compile_admit(vt.ProgramSource.from_javascript("loop.js", "program(() => { for (;;) {} });"),
                              vt.ProgramRunBudget())
    sleepy = host.compile_admit(vt.ProgramSource.from_javascript("sleepy.js", '''
    const g = graph("g").channel("n").node("s", "exit_sleepy").edge(START, "s").edge("s", END).seal();
    program((input, run) => { for (;;) run.parallel([[g, {}], [g, {}]]); });'''), vt.ProgramRunBudget())
    native = host.compile_admit(vt.ProgramSource.from_javascript("native.js", '''
    const g = graph("g").channel("messages", { reducer: "append", default: [] })
      .node("a", "tool_dispatch").node("b", "tool_dispatch")
      .edge(START, "a").edge("a", "b").edge("b", END).seal();
    program((input, run) => { for (;;) run.graph(graph("d").channel("messages", { reducer: "append" })
      .node("x", "tool_dispatch").edge(START, "x").edge("x", END).seal(), {}) && run.graph(g, {}); });'''),
      vt.ProgramRunBudget())
    endless.max_dynamic_compiles = 2**40
    """
)

_EXIT_SCENARIOS = {
    "started runs in a loop and in Python nodes": """
        handles = [host.start(loop, None, endless) for _ in range(3)]
        handles += [host.start(sleepy, None, endless) for _ in range(3)]
        inside.wait(30)
    """,
    "started runs of native graphs": """
        handles = [host.start(native, None, endless) for _ in range(4)]
        time.sleep(0.2)
    """,
    "host and handles dropped before exit": """
        for _ in range(3):
            host.start(sleepy, None, endless)
        inside.wait(30)
        del host
    """,
    "daemon threads blocked in run and wait": """
        def in_run(n):
            host.run(sleepy if n % 2 else loop, None, endless)
        def in_wait(n):
            host.start(sleepy, None, endless).wait()
        for n in range(4):
            threading.Thread(target=in_run, args=(n,), daemon=True).start()
            threading.Thread(target=in_wait, args=(n,), daemon=True).start()
        inside.wait(30)
        time.sleep(0.1)
    """,
}


@pytest.mark.parametrize("scenario", sorted(_EXIT_SCENARIOS))
def test_interpreter_exits_cleanly_with_runs_in_flight(scenario):
    script = _COMMON + textwrap.dedent(_EXIT_SCENARIOS[scenario]) + "\nprint('exiting', flush=True)\n"
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=90)
        assert done.returncode == 0, done.stderr[-3000:]
        assert "exiting" in done.stdout
        assert "Fatal" not in done.stderr and "Traceback" not in done.stderr, done.stderr[-3000:]


def fresh_host():
    registry = (vt.ProgramRegistryBuilder()
                .add_registered_node("program_count", "1.0.0", "sha256:c").build())
    host = vt.LocalProgramHost(registry, "t", vt.ProgramRunBudget(), scheduler_threads=2)
    version = host.compile_admit(vt.ProgramSource.from_javascript("p.js", """
const g = graph("g").channel("n").node("c", "program_count").edge(START, "c").edge("c", END).seal();
program((input, run) => { let n = 0; for (let i = 0; i < input; i++) n += run.graph(g, {}).n; return n; });"""),
        vt.ProgramRunBudget())
    return host, version


def test_dropping_host_version_and_handles_while_runs_go_on():
    for round in range(5):
        host, version = fresh_host()
        kept = [host.start(version, 200, vt.ProgramRunBudget()) for _ in range(4)]
        dropped = [host.start(version, 200, vt.ProgramRunBudget()) for _ in range(4)]
        if round % 2:
            del version
            del host
        else:
            del host
            del version
        del dropped
        gc.collect()
        for handle in kept:
            result = handle.wait()
            assert result.status in (TS.Completed, TS.Cancelled)
            if result.status == TS.Completed:
                assert result.output == 200
            assert result.usage.core_steps <= 200 and handle.try_result().id == result.id


def test_cancel_and_drop_from_several_threads_at_once():
    host, version = fresh_host()
    budget = vt.ProgramRunBudget()
    budget.max_program_operations = 2**62
    handles = [host.start(version, 10**6, budget) for _ in range(6)]
    results = []
    barrier = threading.Barrier(len(handles) + 1)

    def cancel_and_wait(handle):
        barrier.wait()
        handle.cancel()
        results.append(handle.wait())

    threads = [threading.Thread(target=cancel_and_wait, args=(h,)) for h in handles]
    for t in threads:
        t.start()
    barrier.wait()
    del host, version
    for t in threads:
        t.join()
    assert [r.status for r in results] == [TS.Cancelled] * len(handles)
    for r in results:
        assert r.failure["code"] == "cancelled"


def test_results_and_handles_outlive_the_host():
    host, version = fresh_host()
    result = host.run(version, 3, vt.ProgramRunBudget())
    handle = host.start(version, 3, vt.ProgramRunBudget())
    handle.wait()
    del host, version
    gc.collect()
    assert result.output == 3 and result.usage.core_steps == 3
    assert handle.wait().output == 3 and handle.cancel() is False
    assert handle.run_id.startswith("run-")
