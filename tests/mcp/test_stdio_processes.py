"""What the stdio client leaves of processes: a fork child's client refuses and touches nothing
of the parent's; the server and everything it started (in its process group, in a group of its
own, or as a setsid daemon) end when the client goes and when Python dies however it dies; a
server that exits is reaped at once."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vantorel_engine._vantorel import mcp

HERE = os.path.dirname(__file__)
RAW_SERVER = [sys.executable, os.path.join(HERE, "raw_stdio_server.py")]
SDK_SERVER = [sys.executable, os.path.join(HERE, "server.py"), "stdio"]


def _gone(pid):
    """Ended and reaped: no zombie left waiting for a wait."""
    return not os.path.exists(f"/proc/{pid}")


def _wait(condition, limit=30.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def _pids(path):
    assert _wait(lambda: os.path.exists(path)), "the server did not start"
    with open(path) as f:
        return [int(p) for p in f.read().split()]


# The parent keeps calling from a thread while it forks, so the child inherits a call in flight,
# its locks and its pending answers. The child's client refuses, and dropping it closes nothing:
# the parent's calls go on, with their own answers.
FORK = textwrap.dedent("""
    import gc, json, os, sys, threading
    from vantorel_engine._vantorel import mcp
    target = json.loads(sys.argv[1])
    client = mcp.MCPClient(target)
    client.initialize()
    stop = threading.Event()
    def keep_calling():
        while not stop.is_set():
            text = client.call_tool_result("echo", {"message": "parent"}).content[0]["text"]
            assert text == "parent", text
    caller = threading.Thread(target=keep_calling)
    caller.start()
    pid = os.fork()
    if pid == 0:
        code = 0
        for use in (lambda: client.call_tool("echo", {"message": "child"}), client.is_initialized,
                    client.list_tools, client.get_initialize_result):
            try:
                use()
                code = 3
            except mcp.MCPError as error:
                if "fork" not in str(error):
                    code = 4
        del client
        gc.collect()
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    stop.set()
    caller.join()
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert client.call_tool_result("echo", {"message": "after"}).content[0]["text"] == "after"
    print("ok")
""")


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_a_fork_child_refuses_and_leaves_the_parents_client(transport, request):
    import json
    target = SDK_SERVER if transport == "stdio" else request.getfixturevalue("http_url")
    done = subprocess.run([sys.executable, "-c", FORK, json.dumps(target)], capture_output=True,
                          text=True, timeout=90)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


@pytest.mark.parametrize("flags", [
    ["--helper"], ["--helper", "--ignore-eof"], ["--helper", "--ignore-eof", "--ignore-term"],
    ["--regroup"], ["--daemon", "--ignore-eof"]],
    ids=["exits-at-end-of-input", "ignores-end-of-input", "ignores-sigterm", "regrouped-helper",
         "setsid-daemon"])
def test_everything_the_server_started_ends_with_the_client(tmp_path, flags):
    pids = str(tmp_path / "pids")
    client = mcp.MCPClient([*RAW_SERVER, "--pids", pids, *flags])
    server, helper = _pids(pids)
    assert not _gone(server) and not _gone(helper)
    del client  # returns once the group has ended
    assert _gone(server) and _gone(helper)


def test_dropping_a_client_lets_other_threads_run(tmp_path):
    pids = str(tmp_path / "pids")
    client = mcp.MCPClient([*RAW_SERVER, "--pids", pids, "--ignore-eof"])
    server, _ = _pids(pids)
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.wait(0.01):
            ticks.append(1)
    thread = threading.Thread(target=ticker)
    thread.start()
    before = len(ticks)
    del client  # the server ignores end of input: the drop waits out the grace period
    during = len(ticks) - before
    stop.set()
    thread.join()
    assert _gone(server)
    assert during > 20, "the ticker stood still while the client was dropped"


# Python ends while its client is alive and the server ignores end of input.
DYING = textwrap.dedent("""
    import os, sys, time
    from vantorel_engine._vantorel import mcp
    client = mcp.MCPClient(sys.argv[2:])
    while not os.path.exists(sys.argv[2 + sys.argv[2:].index("--pids") + 1]):
        time.sleep(0.02)
    if sys.argv[1] == "exit":
        os._exit(0)
    print("ready", flush=True)
    time.sleep(300)
""")


@pytest.mark.parametrize("how, helper", [
    ("exit", "--helper"), (signal.SIGTERM, "--helper"), (signal.SIGKILL, "--helper"),
    ("exit", "--daemon"), (signal.SIGKILL, "--regroup")],
    ids=["os._exit", "SIGTERM", "SIGKILL", "os._exit-setsid-daemon", "SIGKILL-regrouped-helper"])
def test_everything_the_server_started_ends_when_python_dies(tmp_path, how, helper):
    pids = str(tmp_path / "pids")
    python = subprocess.Popen(
        [sys.executable, "-c", DYING, "exit" if how == "exit" else "wait", *RAW_SERVER,
         helper, "--ignore-eof", "--pids", pids], stdout=subprocess.PIPE, text=True)
    try:
        server, helper = _pids(pids)
        if how != "exit":
            assert python.stdout.readline() == "ready\n"
            python.send_signal(how)
        python.wait(30)
        # The grace period for end of input, then SIGTERM.
        assert _wait(lambda: _gone(server) and _gone(helper)), "what the server started outlived Python"
    finally:
        python.kill()
        python.wait()


def test_an_exited_server_is_reaped_at_once(tmp_path):
    pids = str(tmp_path / "pids")
    # The helper holds the server's output open: only the exit itself can end the call.
    client = mcp.MCPClient([*RAW_SERVER, "--helper", "--pids", pids])
    client.initialize()
    server, helper = _pids(pids)
    with pytest.raises(mcp.MCPError, match=r"closed its output \(the process exited with status 3\)"):
        client.call_tool("exit", {"status": 3})
    assert _wait(lambda: _gone(server)), "the exited server is a zombie"
    with pytest.raises(mcp.MCPError, match="exited with status 3"):
        client.call_tool("ok")
    assert not _gone(helper)
    del client
    assert _gone(helper)


# In a private PID namespace, where PIDs can be steered: the server of client A exits by itself
# and is reaped, and its PID, which was also its group's id, goes to another process that leads a
# group of its own: a stranger in a session of its own, or the guard of client B. Dropping A, or
# A's guard stopped so that the client's own last resort runs after 10 s, signals none of them.
REUSED = textwrap.dedent("""
    import os, signal, subprocess, sys, tempfile, time
    from vantorel_engine._vantorel import mcp
    case, server = sys.argv[1], sys.argv[2:]
    folder = tempfile.mkdtemp()

    def pids(name):
        while not os.path.exists(os.path.join(folder, name)):
            time.sleep(0.02)
        with open(os.path.join(folder, name)) as f:
            return [int(p) for p in f.read().split()]

    def steer(last):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(last))

    a = mcp.MCPClient([*server, "--pids", os.path.join(folder, "a")])
    a.initialize()
    gone = pids("a")[0]
    with open(f"/proc/{gone}/stat") as f:
        guard = int(f.read().rsplit(")", 1)[1].split()[1])
    try:
        a.call_tool("exit", {"status": 0})
    except mcp.MCPError:
        pass
    while os.path.exists(f"/proc/{gone}"):
        time.sleep(0.02)
    steer(gone - 1)
    if case == "other-client":
        # B's guard, which leads the group B's server runs under.
        b = mcp.MCPClient([*server, "--pids", os.path.join(folder, "b")])
        b.initialize()
        alive = lambda: b.call_tool_result("ok").content[0]["text"] == "ok"
        with open(f"/proc/{pids('b')[0]}/stat") as f:
            reused = int(f.read().rsplit(")", 1)[1].split()[1])
    else:
        stranger = subprocess.Popen(["sleep", "300"], start_new_session=True)
        alive = lambda: stranger.poll() is None
        reused = stranger.pid
    if reused != gone:
        print("missed")
        raise SystemExit
    if case == "stuck-guard":
        os.kill(guard, signal.SIGSTOP)
    del a
    while os.path.exists(f"/proc/{guard}"):  # the drop ends once the client has reaped A's guard
        time.sleep(0.02)
    print("survived" if alive() else "signalled")
""")
NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]


@pytest.mark.parametrize("case", ["stranger", "other-client", "stuck-guard"])
def test_a_reused_server_pid_is_never_signalled(case):
    if subprocess.run([*NAMESPACE, "true"], capture_output=True).returncode != 0:
        pytest.skip("private PID namespaces are not allowed here")
    done = subprocess.run([*NAMESPACE, sys.executable, "-c", REUSED, case, *RAW_SERVER],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "survived", done.stdout + done.stderr


# Python forks a child that lives on (as a worker of a multiprocessing pool would) and then dies;
# the child holds copies of the client's sockets, and must not keep the server running.
FORKED = textwrap.dedent("""
    import os, sys, time
    from vantorel_engine._vantorel import mcp
    client = mcp.MCPClient(sys.argv[2:])
    client.initialize()
    if os.fork() == 0:
        time.sleep(300)
        os._exit(0)
    print("ready", flush=True)
    if sys.argv[1] == "exit":
        os._exit(0)
    time.sleep(300)
""")


@pytest.mark.parametrize("how, flags", [
    ("exit", []), (signal.SIGKILL, []), (signal.SIGKILL, ["--ignore-eof"])],
    ids=["os._exit", "SIGKILL", "SIGKILL-server-ignores-end-of-input"])
def test_a_fork_child_does_not_keep_the_server_alive_when_python_dies(tmp_path, how, flags):
    pids, log = str(tmp_path / "pids"), tmp_path / "log"
    python = subprocess.Popen(
        [sys.executable, "-c", FORKED, "exit" if how == "exit" else "wait", *RAW_SERVER, "--helper",
         "--pids", pids, "--log", str(log), *flags], stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        server, helper = _pids(pids)
        assert python.stdout.readline() == "ready\n"
        if how != "exit":
            python.send_signal(how)
        python.wait(30)
        assert os.killpg(python.pid, 0) is None  # the fork child lives on
        assert _wait(lambda: _gone(server) and _gone(helper)), "the fork child kept the server running"
        assert log.read_text().splitlines()[-1] == '{"end_of_input": true}', "the server got no end of input"
    finally:
        try:
            os.killpg(python.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        python.wait()
