"""Ctrl-C while a program runs or is waited for, and KeyboardInterrupt or SystemExit raised in a
program's Python node: each ends the call with that exception, as for a graph run.

Each case runs in its own interpreter: what is checked is how that interpreter's call ends.
"""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

_COMMON = textwrap.dedent(
    """
    import sys
    import vantorel_engine._vantorel as vt

    class Ping:
        def __init__(self, name): self.name = name
        def run(self, input):
            print("ready", flush=True)
            return None
        def get_name(self): return self.name

    class Raise:
        def __init__(self, name, what): self.name, self.what = name, what
        def run(self, input):
            raise {"interrupt": KeyboardInterrupt(), "exit": SystemExit(3)}[self.what]
        def get_name(self): return self.name

    vt.NodeFactory.register_type("signals_ping", lambda n, c, x: Ping(n))
    vt.NodeFactory.register_type("signals_raise", lambda n, c, x: Raise(n, c["what"]))
    registry = (vt.ProgramRegistryBuilder()
                .add_registered_node("signals_ping", "1.0.0", "sha256:ping")
                .add_registered_node("signals_raise", "1.0.0", "sha256:raise").build())
    host = vt.LocalProgramHost(registry, "tenant", vt.ProgramRunBudget())

    def admit(text):
        return host.compile_admit(vt.ProgramSource.from_javascript("p.js", text),
                                  vt.ProgramRunBudget())

    # Far longer than the parent waits: a run that ends by its wall time has not been stopped.
    budget = vt.ProgramRunBudget()
    budget.wall_time_ms = 600000
    budget.max_program_operations = 2**62

    SPIN = admit('''
    const ping = graph("ping").node("p", "signals_ping").edge(START, "p").edge("p", END).seal();
    program((input, run) => { run.graph(ping, {}); for (;;) {} });
    ''')
    RAISE = admit('''
    const boom = graph("boom").node("r", "signals_raise", { what: "interrupt" })
      .edge(START, "r").edge("r", END).seal();
    const leave = graph("leave").node("r", "signals_raise", { what: "exit" })
      .edge(START, "r").edge("r", END).seal();
    program((input, run) => {
      try { run.graph(input === "exit" ? leave : boom, {}); } catch (e) {}
      return "carried on";
    });
    ''')
    """
)

_TAIL = """
    try:
        outcome = call()
        print("returned", getattr(outcome, "status", outcome), flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""

_CTRL_C = {
    "LocalProgramHost.run": "call = lambda: host.run(SPIN, None, budget)",
    "ProgramHandle.wait": """
        handle = host.start(SPIN, None, budget)
        def call():
            try:
                return handle.wait()
            finally:
                handle.cancel()
    """,
    # A top level that backtracks until the compile's wall time, a minute away.
    "LocalProgramHost.compile_admit": """
        import threading
        BACKTRACK = "/(a+)+b/.test('a'.repeat(60)); program(() => 1);"
        threading.Timer(0.3, lambda: print("ready", flush=True)).start()
        call = lambda: admit(BACKTRACK)
    """,
    "ProgramCompiler.compile": """
        import threading
        BACKTRACK = "/(a+)+b/.test('a'.repeat(60)); program(() => 1);"
        threading.Timer(0.3, lambda: print("ready", flush=True)).start()
        call = lambda: vt.ProgramCompiler(registry).compile(
            vt.ProgramSource.from_javascript("p.js", BACKTRACK), budget)
    """,
}


def _script(body):
    return _COMMON + textwrap.dedent(body) + textwrap.dedent(_TAIL)


@pytest.mark.parametrize("call", list(_CTRL_C))
def test_ctrl_c_stops_a_program_in_its_javascript(call, interrupt_when_ready):
    # The program spins until its wall time, a minute or more away, unless the signal stops it.
    returncode, out, err = interrupt_when_ready(_script(_CTRL_C[call]), timeout=30)
    assert returncode == 0, err
    assert out.strip() == "interrupted", err


_RAISED = {
    "KeyboardInterrupt under LocalProgramHost.run":
        ("call = lambda: host.run(RAISE, 'interrupt', budget)", 0, "interrupted"),
    "KeyboardInterrupt under ProgramHandle.wait":
        ("call = lambda: host.start(RAISE, 'interrupt', budget).wait()", 0, "interrupted"),
    "SystemExit under LocalProgramHost.run":
        ("call = lambda: host.run(RAISE, 'exit', budget)", 3, ""),
}


@pytest.mark.parametrize("case", list(_RAISED))
def test_a_node_raising_keyboard_interrupt_or_system_exit_ends_the_run(case):
    body, code, printed = _RAISED[case]
    out = subprocess.run([sys.executable, "-c", _script(body)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == code, out.stderr
    assert out.stdout.strip() == printed, out.stderr
    assert "Fatal Python error" not in out.stderr
