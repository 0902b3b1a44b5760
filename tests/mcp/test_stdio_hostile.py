"""The stdio client against a server that writes what it should not: each hostile line fails the
call waiting for it at once with an error that says what was wrong (a timeout would take 30 s),
or is passed over, and the next call is answered either way."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

from vantorel_engine._vantorel import mcp

RAW_SERVER = [sys.executable, os.path.join(os.path.dirname(__file__), "raw_stdio_server.py")]


@pytest.mark.parametrize("line, error, text", [
    ("invalid_utf8", r"not valid JSON \(.*ill-formed UTF-8", None),
    ("deep", r"not valid JSON \(nests arrays and objects more than 1000 levels deep", None),
    ("long_number", r"not valid JSON \(.*number overflow", None),
    ("truncated", r"not valid JSON \(.*syntax error", None),
    ("long_line", r"sent a line longer than 32 MiB", None),
    # Logs, blank lines, other JSON and answers to no one are passed over.
    ("noise", None, "after noise"),
    ("bom", None, "after a byte order mark"),
    ("big_answer", None, "b" * (20 << 20)),
])
def test_hostile_lines(line, error, text):
    client = mcp.MCPClient(RAW_SERVER)
    client.initialize()
    if error is None:
        assert client.call_tool_result("send", {"line": line}).content[0]["text"] == text
    else:
        with pytest.raises(mcp.MCPError, match=error) as failure:
            client.call_tool("send", {"line": line})
        str(failure.value).encode("ascii")  # no server bytes repeated in the message
    assert client.call_tool_result("ok").content[0]["text"] == "ok"


# The peak is read from the kernel's own count for this process: ru_maxrss also holds the peak of
# the pytest process the child was forked from.
PEAK_KIB = """
    def peak_kib():
        return int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0])
"""

# Runs in a child so that its peak RSS is the client's alone: a server writes 300 MiB without a
# line break, then answers. Held whole, or scanned again per read, this would take gigabytes or
# minutes.
ENDLESS = textwrap.dedent("""
    import resource, sys
    from vantorel_engine._vantorel import mcp
""" + PEAK_KIB + """
    client = mcp.MCPClient(sys.argv[1:])
    client.initialize()
    before = resource.getrusage(resource.RUSAGE_SELF)
    peak_before = peak_kib()
    try:
        client.call_tool("endless", {"megabytes": 300})
        raise SystemExit("the endless line was taken as an answer")
    except mcp.MCPError as error:
        assert "longer than 32 MiB" in str(error), error
    assert client.call_tool_result("ok").content[0]["text"] == "ok"
    after = resource.getrusage(resource.RUSAGE_SELF)
    print((peak_kib() - peak_before) // 1024, after.ru_utime + after.ru_stime
          - before.ru_utime - before.ru_stime)
""")


def test_endless_line_is_read_in_bounded_memory_and_linear_time():
    done = subprocess.run([sys.executable, "-c", ENDLESS, *RAW_SERVER], capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    grown_mib, cpu_seconds = done.stdout.split()
    # One line of at most 32 MiB is held (plus the string's growth); the rest is dropped.
    assert int(grown_mib) < 120, done.stdout
    # Generous: a linear scan of 300 MiB takes well under a second; rescanning the held bytes
    # at every read would take minutes.
    assert float(cpu_seconds) < 60, done.stdout


# A server that asks and asks (200 MiB of pings with 4 KiB ids) and reads none of the replies: the
# replies waiting for it are bounded, so the client does not grow with them; the server's requests
# past the bound go unanswered, and the calls go on once it reads again.
PINGS = textwrap.dedent("""
    import sys
    from vantorel_engine._vantorel import mcp
""" + PEAK_KIB + """
    client = mcp.MCPClient(sys.argv[1:])
    client.initialize()
    before = peak_kib()
    assert client.call_tool_result("pings", {"megabytes": 200}).content[0]["text"] == "pinged"
    assert client.call_tool_result("ok").content[0]["text"] == "ok"
    print((peak_kib() - before) // 1024)
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's allocator holds what is freed, and is too slow for the flood's 30 s")
def test_a_ping_flood_that_reads_no_replies_holds_the_client_to_a_bound():
    done = subprocess.run([sys.executable, "-c", PINGS, *RAW_SERVER], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr
    # Unbounded, the replies alone would take 200 MiB (594 MiB of the client measured so).
    assert int(done.stdout) < 40, done.stdout


def test_unreadable_lines_among_many_calls_in_flight():
    # Each unreadable line fails whichever calls are waiting then; none waits for its timeout,
    # and the calls that follow are answered.
    client = mcp.MCPClient(RAW_SERVER)
    client.initialize()
    outcomes = []

    def call(i):
        try:
            outcomes.append(client.call_tool_result("send" if i % 2 else "ok", {"line": "truncated"})
                            .content[0]["text"])
        except mcp.MCPError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=call, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(outcomes) == 32
    assert all(o == "ok" or "not valid JSON" in o for o in outcomes), outcomes
    assert client.call_tool_result("ok").content[0]["text"] == "ok"
