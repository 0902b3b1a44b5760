"""The MCP client over streamable HTTP against a server whose bytes are hostile or odd: each
answer to a call ends that call with its answer or a clear error, at once, and the next call on
the same client works. Sizes past the client's 32 MiB limit are refused in a child process whose
memory is measured."""

import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from hostile_http_peer import BOM, HOLD, Peer, head, json_answer, sse, tools
from second_answer_peer import SecondAnswerPeer, response
from vantorel_engine._vantorel import mcp

LIMIT = r"larger than the MCP client's fixed limit of 33554432 bytes \(32 MiB\) for one message"


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.close()


def client_of(peer):
    config = mcp.MCPClientConfig()
    config.request_timeout = 20.0  # a call that waits for it fails the test instead of passing late
    client = mcp.MCPClient(peer.url, config)
    client.initialize()
    return client


def names(client):
    return [tool.name for tool in client.list_tools().tools]


def stream(*after):
    """The answer as an event stream, after a ping the server asks of the client; `after` then
    says what the stream does once the answer is out."""
    def script(message):
        yield head()
        yield sse({"jsonrpc": "2.0", "id": "server-1", "method": "ping"})
        yield sse(tools(message["id"], "answer"))
        for part in after:
            yield from part() if callable(part) else [part]
    return script


def notifications_without_end():
    note = sse({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "x" * 200}})
    while True:
        yield note * 64


def raw(*chunks):
    return lambda message: [chunk(message) if callable(chunk) else chunk for chunk in chunks]


DEEP = b"[" * 100000 + b"]" * 100000

# What the server does with a tools/list -> the tool names the call gets, or its error.
ANSWERS = {
    "answer, stream held open": (stream(HOLD), ["answer"]),
    "answer, notifications without end": (stream(notifications_without_end), ["answer"]),
    "answer, stream closed": (stream(), ["answer"]),
    "byte order mark before the events": (raw(head(), lambda m: BOM + sse(tools(m["id"], "answer")), HOLD), ["answer"]),
    "byte order mark split across writes": (
        raw(head(), BOM[:1], BOM[1:2], lambda m: BOM[2:] + sse(tools(m["id"], "answer")), HOLD), ["answer"]),
    "byte order mark before a JSON body": (
        raw(lambda m: head(content_type="application/json", length=len(BOM) + len(json.dumps(tools(m["id"], "a"))))
            + BOM + json.dumps(tools(m["id"], "a")).encode()), ["a"]),
    "event that is not JSON": (raw(head(), b"event: message\ndata: {oops\n\n", HOLD), r"an event that is not JSON"),
    "event nested too deep": (raw(head(), b"data: " + DEEP + b"\n\n", HOLD), r"an event that .*1000 levels deep"),
    "body nested too deep": (raw(head(content_type="application/json", length=len(DEEP)) + DEEP),
                             r"a body that .*1000 levels deep"),
    "error status, endless body": (raw(head(500, "text/plain"), lambda m: b"x" * (64 << 20)),
                                   r"with HTTP 500: x{300}$"),
    "other event types only, then closed": (raw(head(), b"event: endpoint\ndata: /elsewhere\n\n"),
                                            r"sent no answer to tools/list"),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", ANSWERS, ids=list(ANSWERS))
def test_answers(peer, case):
    script, expected = ANSWERS[case]
    client = client_of(peer)
    peer.scripts.append(script)
    if isinstance(expected, list):
        assert names(client) == expected
    else:
        with pytest.raises(mcp.MCPError, match=expected):
            client.list_tools()
    assert names(client) == ["plain"]


def test_requests_before_the_answer_are_still_answered(peer):
    client = client_of(peer)
    peer.scripts.append(stream(HOLD))
    assert names(client) == ["answer"]

    def replies():
        with peer.lock:
            return [m for verb, h, m in peer.requests if m and m.get("id") == "server-1"]
    # The reply goes out on the event loop as the call goes on: it may land after the answer.
    deadline = time.monotonic() + 10
    while not replies() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert replies() == [{"jsonrpc": "2.0", "id": "server-1", "result": {}}]


ID_REFUSED = r"assigned a session id that %s.*, which this client cannot send back in a header"

# Session ids a server may not hand out (they would go back verbatim in a header) -> the error.
BAD_SESSION_IDS = {
    "vertical tab": (b"abc\x0bdef", ID_REFUSED % r"holds the byte 0x0B \(only visible ASCII, 0x21 to 0x7E"),
    "delete": (b"abc\x7fdef", ID_REFUSED % "holds the byte 0x7F"),
    "space": (b"abc def", ID_REFUSED % "holds the byte 0x20"),
    "non-ASCII": ("s\u00e9ssion".encode(), ID_REFUSED % "holds the byte 0xC3"),
    "4097 bytes": (b"a" * 4097, ID_REFUSED % r"is 4097 bytes long \(at most 4096"),
    "1 MiB": (b"b" * (1 << 20), r"initialize failed: .*has a header line longer than the 100 KiB that libcurl accepts"),
}


@pytest.mark.parametrize("case", BAD_SESSION_IDS, ids=list(BAD_SESSION_IDS))
def test_session_ids_outside_visible_ascii_or_too_long_are_refused(peer, case):
    bad, expected = BAD_SESSION_IDS[case]
    peer.session_ids = [bad, b"good-1"]
    client = mcp.MCPClient(peer.url)
    with pytest.raises(mcp.MCPError, match=expected) as refused:
        client.initialize()
    assert "Out of memory" not in str(refused.value)
    assert bad[:20].decode("latin-1") not in str(refused.value)
    # The next handshake, with a sound id, starts the session.
    assert names(client) == ["plain"]
    with peer.lock:
        carried = [h.get("mcp-session-id") for _, h, _ in peer.requests]
    assert set(carried) == {None, "good-1"}


def test_a_forgotten_session_is_started_anew(peer):
    client = client_of(peer)
    assert names(client) == ["plain"]
    peer.forget = True
    with pytest.raises(mcp.MCPError, match="HTTP 404: it no longer knows this client's session"):
        client.list_tools()
    # Callers racing for the new session: one handshake serves them all.
    results, errors = [], []

    def call():
        try:
            results.append(names(client))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and results == [["plain"]] * 8
    handshakes = peer.seen("initialize")
    assert len(handshakes) == 2
    assert "mcp-session-id" not in handshakes[1][0]
    assert handshakes[1][1]["params"] == handshakes[0][1]["params"]
    after = [h for h, _ in peer.seen("tools/list")][-8:]
    assert {h["mcp-session-id"] for h in after} == {"s-2"}
    assert {h["mcp-protocol-version"] for h in after} == {"2025-06-18"}
    assert [h["mcp-session-id"] for h, _ in peer.seen("notifications/initialized")] == ["s-1", "s-2"]


def test_a_404_without_a_session_is_an_error_only(peer):
    peer.session_ids = [b""]
    client = client_of(peer)
    peer.scripts.append(raw(head(404, "text/plain", 9) + b"not here."))
    with pytest.raises(mcp.MCPError, match=r"HTTP 404: not here\.$"):
        client.list_tools()
    assert names(client) == ["plain"]
    assert len(peer.seen("initialize")) == 1


CHILD = textwrap.dedent("""
    import sys
    from vantorel_engine._vantorel import mcp
    def memory(field):
        with open("/proc/self/status") as status:
            line = next(line for line in status if line.startswith(field + ":"))
        return int(line.split()[1]) * 1024
    config = mcp.MCPClientConfig()
    config.request_timeout = 60.0
    client = mcp.MCPClient(sys.argv[1], config)
    client.initialize()
    client.list_tools()
    with open("/proc/self/clear_refs", "w") as peak:
        peak.write("5")  # the peak starts again from here
    before = memory("VmRSS")
    try:
        client.list_tools()
        print("answered")
    except mcp.MCPError as error:
        print(error)
    print(memory("VmHWM") - before)
    print([tool.name for tool in client.list_tools().tools])
""")


def endless(first, piece):
    def script(message):
        yield head()
        yield first
        while True:
            yield piece
    return script


def big_json_body(message):
    size = 150 << 20
    start = b'{"jsonrpc":"2.0","id":%d,"result":{"tools":[],"pad":"' % message["id"]
    yield head(content_type="application/json", length=size)
    yield start
    piece = b"a" * (1 << 20)
    left = size - len(start)
    while left > 0:
        yield piece[:left]
        left -= len(piece)


# Bodies far past the limit -> what the client must say; each must leave its memory well below
# what holding the body would cost.
OVERSIZED = {
    "150 MB JSON body": (big_json_body, "a body " + LIMIT),
    "event without end": (endless(b"data: {\n", b"data: " + b"a" * 1023 + b"\n"), "an event " + LIMIT),
    "line without end": (endless(b"data: ", b"a" * (1 << 20)), "an event " + LIMIT),
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", OVERSIZED, ids=list(OVERSIZED))
def test_oversized_answers_are_refused_within_bounded_memory(peer, case):
    script, expected = OVERSIZED[case]
    peer.scripts.extend([lambda m: [json_answer(tools(m["id"], "warm"))], script])
    # The allocator's quarantine under AddressSanitizer would hold freed buffers as resident.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8")
    out = subprocess.run([sys.executable, "-c", CHILD, peer.url], capture_output=True, text=True, timeout=240, env=env)
    assert out.returncode == 0, out.stderr
    message, grown, next_call = out.stdout.strip().splitlines()
    assert re.search(expected, message), message
    assert int(grown) < 160 << 20, f"memory grew by {int(grown) >> 20} MiB"
    assert next_call == "['plain']"


def test_dropping_the_client_waits_for_no_answer_and_a_fork_child_ends_no_session(peer):
    client = client_of(peer)
    pid = os.fork()
    if pid == 0:  # the child's copy of the client goes with the child
        del client
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    assert names(client) == ["plain"]
    assert not [r for r in peer.requests if r[0] == "DELETE"]
    # The peer answers on threads of this process: a drop that waited for the DELETE's answer
    # while holding the GIL would stall until its own timeout.
    peer.hold_delete = True
    del client
    for _ in range(1000):
        with peer.lock:
            if [r for r in peer.requests if r[0] == "DELETE"]:
                break
        threading.Event().wait(0.01)
    assert [h["mcp-session-id"] for verb, h, m in peer.requests if verb == "DELETE"] == ["s-1"]


def own_or_stale(verb, path, message, stale):
    """A streamable-HTTP server that answers in JSON and keeps its connections: the leftover names
    the call by the id that follows the call's own."""
    if verb != "POST":
        return response(b"", "text/plain", 405)
    if "id" not in message or "method" not in message:
        return response(b"", status=202)
    if message["method"] == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "peer", "version": "1"}}
    else:
        result = {"content": [{"type": "text", "text": "stale" if stale else "own"}]}
    return response({"jsonrpc": "2.0", "id": message["id"] + 1 if stale else message["id"], "result": result})


@pytest.mark.timeout(60)
def test_a_second_answer_on_an_idle_connection_answers_no_later_call():
    def leftover(verb, path, message):
        if verb == "POST" and message and message.get("method") == "tools/call":
            return own_or_stale(verb, path, message, stale=True)
        return None

    peer = SecondAnswerPeer(lambda *request: own_or_stale(*request, stale=False), leftover)
    try:
        config = mcp.MCPClientConfig()
        config.request_timeout = 20.0
        client = mcp.MCPClient(peer.url + "/mcp", config)
        client.initialize()
        for _ in range(3):
            assert client.call_tool_result("echo", {}).content[0]["text"] == "own"
            assert peer.leftovers_written.acquire(timeout=10)  # before the next call goes
    finally:
        peer.close()


@pytest.mark.timeout(120)
def test_bursts_of_calls_leave_at_most_32_connections_open():
    def slow(verb, path, message):
        if message and message.get("method") == "tools/call":
            time.sleep(0.3)  # long enough for the whole burst to be in flight at once
        return own_or_stale(verb, path, message, stale=False)

    peer = SecondAnswerPeer(slow, lambda *request: None)
    try:
        config = mcp.MCPClientConfig()
        config.request_timeout = 60.0
        client = mcp.MCPClient(peer.url + "/mcp", config)
        client.initialize()
        for _ in range(2):
            answers = []
            threads = [threading.Thread(target=lambda: answers.append(client.call_tool_result("echo", {})))
                       for _ in range(100)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert len(answers) == 100
            for _ in range(100):  # the server sees the extra connections close
                if peer.open <= 32:
                    break
                time.sleep(0.05)
            assert peer.open <= 32
        assert len({number for number, _, _ in peer.requests}) > 32  # the bursts did open more
    finally:
        peer.close()


def page(request_id, cursor, tools_in_page=1, description=""):
    result = {"tools": [{"name": "t", "description": description, "inputSchema": {"type": "object"}}] * tools_in_page}
    if cursor is not None:
        result["nextCursor"] = cursor
    return json_answer({"jsonrpc": "2.0", "id": request_id, "result": result})


def pages(cursor_of, **page_args):
    """tools/list answers whose n-th page names the cursor cursor_of(n) (None ends the list)."""
    return [lambda m, n=n: [page(m["id"], cursor_of(n), **page_args)] for n in range(1100)]


# Cursors a server hands out -> the tool count, or the error that ends the list.
CURSORS = {
    "three pages, then the end": (pages(lambda n: ["c1", "c2", None][n]), 3),
    "repeated at once": (pages(lambda n: "same"), r"cursor on page 2 that it had sent before"),
    "cycling": (pages(lambda n: "ab"[n % 2]), r"cursor on page 3 that it had sent before"),
    "always new, small pages": (pages(lambda n: f"c{n}", tools_in_page=0),
                                r"goes on past 1000 pages and 0 MiB, more than the client reads"),
    "always new, 1 MiB pages": (pages(lambda n: f"c{n}", description="d" * (1 << 20)),
                                r"goes on past 6[45] pages and 64 MiB"),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", CURSORS, ids=list(CURSORS))
def test_a_tool_list_whose_cursors_never_end_is_ended(peer, case):
    scripts, expected = CURSORS[case]
    client = client_of(peer)
    peer.scripts.extend(scripts)
    if isinstance(expected, int):
        assert len(client.get_tools()) == expected
    else:
        with pytest.raises(mcp.MCPError, match=expected) as ended:
            client.get_tools()
        assert "same" not in str(ended.value)  # the server's cursor text is not repeated
    peer.scripts.clear()
    assert names(client) == ["plain"]


# A server floods a call's event stream with pings (1 KiB ids) and takes the replies at once or
# never. In a child process with few descriptors: the call and another one made meanwhile are
# answered, the replies in flight stay a handful, memory stays bounded, and afterwards the
# process can still open files and start another client.
FLOOD = textwrap.dedent("""
    import os, resource, sys, threading, time
    from vantorel_engine._vantorel import mcp
    url, marker = sys.argv[1], sys.argv[2]
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
    def memory(field):
        with open("/proc/self/status") as status:
            line = next(line for line in status if line.startswith(field + ":"))
        return int(line.split()[1]) * 1024
    def descriptors():
        return len(os.listdir("/proc/self/fd"))
    config = mcp.MCPClientConfig()
    config.request_timeout = 60.0
    client = mcp.MCPClient(url, config)
    client.initialize()
    client.list_tools()
    with open("/proc/self/clear_refs", "w") as peak:
        peak.write("5")
    before, open_before = memory("VmRSS"), descriptors()
    most, done = [open_before], threading.Event()
    def count():
        while not done.wait(0.002):
            most.append(descriptors())
    counter = threading.Thread(target=count)
    counter.start()
    flooded = []
    flood = threading.Thread(target=lambda: flooded.extend(t.name for t in client.list_tools().tools))
    flood.start()
    while not os.path.exists(marker):
        time.sleep(0.01)
    meanwhile = [t.name for t in client.list_tools().tools]
    flood.join()
    done.set()
    counter.join()
    open(os.devnull).close()
    mcp.MCPClient(url, config).initialize()
    print(flooded, meanwhile, [t.name for t in client.list_tools().tools])
    print((memory("VmHWM") - before) >> 20, max(most) - open_before)
""")


def flood_of_pings(peer, marker, megabytes):
    def script(message):
        yield head()
        pad = "p" * 1024
        batch = []
        for n in range((megabytes << 20) // 1100):
            batch.append(sse({"jsonrpc": "2.0", "id": f"{n}-{pad}", "method": "ping"}))
            if len(batch) == 256:
                yield b"".join(batch)
                batch = []
        yield b"".join(batch)
        open(marker, "w").close()
        # The answer waits for the call made meanwhile (warm-up, this one, that one).
        for _ in range(6000):
            if len(peer.seen("tools/list")) >= 3:
                break
            time.sleep(0.01)
        yield sse(tools(message["id"], "flooded"))
    return script


@pytest.mark.timeout(300)
@pytest.mark.parametrize("held", [False, True], ids=["replies-answered", "replies-held"])
def test_a_ping_flood_on_an_event_stream_holds_the_client_to_a_bound(peer, tmp_path, held):
    marker = str(tmp_path / "flooded")
    peer.hold_replies = held
    peer.scripts.extend([None, flood_of_pings(peer, marker, 8)])
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8")
    out = subprocess.run([sys.executable, "-c", FLOOD, peer.url, marker], capture_output=True, text=True,
                         timeout=240, env=env)
    assert out.returncode == 0, out.stderr[-3000:]
    answers, figures = out.stdout.strip().splitlines()
    assert answers == "['flooded'] ['plain'] ['plain']"
    grown_mib, more_descriptors = map(int, figures.split())
    assert grown_mib < 20, f"memory grew by {grown_mib} MiB"
    assert more_descriptors <= 24, f"{more_descriptors} more descriptors"
    with peer.lock:
        replies = [m for _, _, m in peer.requests if m and "method" not in m]
    assert replies and all(r["result"] == {} for r in replies)
