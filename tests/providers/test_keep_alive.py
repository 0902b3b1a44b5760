"""The engine's own HTTP client keeps connections alive: later calls to one server reuse them,
blocking calls and calls on the provider's event loop alike, over HTTP and HTTPS. A connection
is never reused when its answer was not cleanly read or could not be used, the server ended it,
or a stopped call left it behind. (When a request goes again: test_sent_once.py.)"""

import asyncio
import json
import shutil
import socket
import threading
import time

import pytest

from conftest import json_reply, raw_reply, reset_reply, slow_reply, sse_reply, tls_loopback_server
from second_answer_peer import SecondAnswerPeer, response
from test_schema import FORMATS, conversation, provider

WHOLE = FORMATS["openai"]["whole"]


@pytest.fixture(params=["http", "https"])
def any_server(request, server, tmp_path, monkeypatch):
    if request.param == "http":
        yield server
        return
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    srv, cert = tls_loopback_server(tmp_path)
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))  # read when a client first makes its TLS context
    yield srv
    srv.shutdown()
    srv.server_close()


def call(how, make_call):
    """On the main thread a direct call runs on the provider's event loop; on another thread it
    blocks that thread."""
    if how == "event_loop":
        return make_call()
    box = {}

    def run():
        try:
            box["result"] = make_call()
        except Exception as error:  # noqa: BLE001 - the caller checks it
            box["error"] = error

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(60)
    if "error" in box:
        raise box["error"]
    return box["result"]


def complete(vt, model, how):
    return call(how, lambda: model.complete(conversation(vt)))


def answer(content):
    whole = json.loads(json.dumps(WHOLE))
    whole["choices"][0]["message"]["content"] = content
    return json_reply(whole)


HOW = pytest.mark.parametrize("how", ["event_loop", "blocking"])


@HOW
def test_calls_to_one_server_share_one_connection(vt, any_server, how):
    # Gemini's streamed calls go to another path than its whole ones: each request keeps its own.
    gemini = FORMATS["gemini"]
    model = provider(vt, any_server, "gemini")
    for _ in range(2):
        any_server.reply(json_reply(gemini["whole"]))
        assert complete(vt, model, how).message.content == "Hi there"
    any_server.reply(sse_reply(gemini["events"]))
    chunks = []
    call(how, lambda: model.complete_stream(conversation(vt), chunks.append))
    assert chunks == ["Hi", " there"]
    any_server.reply(json_reply(gemini["whole"]))
    assert complete(vt, model, how).message.content == "Hi there"
    assert [r.path for r in any_server.requests] == [gemini["path"]] * 2 + [gemini["stream_path"], gemini["path"]]
    assert [r.connection for r in any_server.requests] == [1] * 4


BODY = json.dumps(WHOLE).encode()


def kept_open(data):
    """Writes `data` as it stands and leaves the connection open: only the client decides
    whether to send another request over it."""

    def reply(handler, _request):
        handler.wfile.write(data)
        handler.wfile.flush()

    return reply


def chunked(last):
    return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (len(BODY), BODY)) + last


# How the first answer ends -> the connections the two calls use.
ANSWERS = {
    "connection-close": (b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(BODY), BODY), [1, 2]),
    "http-1.0": (b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY), [1, 2]),
    "early-hints-first": (b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                          b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY), [1, 1]),
    "chunked-with-trailers": (chunked(b"0\r\nX-Checksum: 1\r\n\r\n"), [1, 1]),
    # The last chunk without the blank line that ends it: the answer is whole, nothing more is
    # waited for, and the connection is not trusted again.
    "chunked-cut-short": (chunked(b"0\r\n"), [1, 2]),
}


@HOW
@pytest.mark.parametrize("ending", sorted(ANSWERS))
def test_how_an_answer_ends_decides_the_next_connection(vt, server, how, ending):
    data, connections = ANSWERS[ending]
    model = provider(vt, server, "openai")
    server.reply(kept_open(data), answer("next"))
    first = complete(vt, model, how)
    assert (first.message.content, first.stop_reason) == ("Hi there", "tool_calls")
    assert complete(vt, model, how).message.content == "next"
    assert [r.connection for r in server.requests] == connections


@HOW
def test_an_answer_running_to_the_connections_end_is_read_whole(vt, server, how):
    model = provider(vt, server, "openai")
    server.reply(raw_reply(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + BODY), answer("next"))
    assert complete(vt, model, how).message.content == "Hi there"
    assert complete(vt, model, how).message.content == "next"
    assert [r.connection for r in server.requests] == [1, 2]


def hang_up(handler, _request):
    """Reads the request and closes without a word."""
    handler.close_connection = True


def then_close(reply, closed):
    """`reply`, then the connection closed without a word; sets `closed` once it is."""

    def closing(handler, request):
        reply(handler, request)
        handler.wfile.flush()
        handler.request.shutdown(socket.SHUT_RDWR)
        handler.close_connection = True
        closed.set()

    return closing


@HOW
def test_a_kept_connection_the_server_closed_is_not_used(vt, any_server, how):
    model = provider(vt, any_server, "openai")
    closed = threading.Event()
    any_server.reply(then_close(answer("first"), closed), answer("second"))
    assert complete(vt, model, how).message.content == "first"
    assert closed.wait(10)  # the next call finds the connection closed (no race: test_sent_once.py)
    assert complete(vt, model, how).message.content == "second"
    assert [r.connection for r in any_server.requests] == [1, 2]


@HOW
def test_a_connection_goes_before_the_servers_keep_alive_timeout(vt, server, how):
    # Kept for the server's 1 s, less half of it, so a request rarely meets the server's close.
    model = provider(vt, server, "openai")
    server.reply(json_reply(WHOLE, headers={"Keep-Alive": "timeout=1, max=100"}), answer("second"))
    assert complete(vt, model, how).message.content == "Hi there"
    time.sleep(0.6)
    assert complete(vt, model, how).message.content == "second"
    assert [r.connection for r in server.requests] == [1, 2]


@HOW
def test_a_fresh_connection_closed_without_an_answer_is_an_error(vt, server, how):
    server.reply(hang_up)
    with pytest.raises(RuntimeError, match="connection closed before the response headers were complete"):
        complete(vt, provider(vt, server, "openai"), how)
    assert len(server.requests) == 1


@HOW
def test_a_late_answer_never_answers_the_next_call(vt, server, how):
    # The first call times out on a kept connection; its answer arrives after. The next call
    # must get its own.
    model = provider(vt, server, "openai")
    server.reply(answer("first"), slow_reply(1.5, answer("late")), answer("own"))
    assert complete(vt, model, how).message.content == "first"
    hurried = conversation(vt)
    hurried.timeout_seconds = 1
    with pytest.raises(RuntimeError, match="timed out"):
        call(how, lambda: model.complete(hurried))
    assert complete(vt, model, how).message.content == "own"
    assert [r.connection for r in server.requests] == [1, 1, 2]


# libcurl, as SchemaProvider's transport and as OpenAIProvider.
LIBCURL = {
    "libcurl": lambda vt, srv: provider(vt, srv, "openai", prefer_libcurl=True),
    "openai": lambda vt, srv: vt.OpenAIProvider(api_key="k", base_url=srv.url, allow_insecure_loopback=True),
}


def on_path(vt, model, path):
    """One call of `model` along `path` (direct calls run on the provider's event loop, blocking
    ones on a thread of their own); returns the answer's text."""
    if path == "run_async":
        graph = {"channels": {"messages": {"reducer": "append"}}, "nodes": {"llm": {"type": "llm_call"}},
                 "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}]}
        engine = vt.GraphEngine.compile(graph, vt.NodeContext(provider=model, model="m1"))
        config = vt.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})

        async def run():
            return await engine.run_async(config)

        return asyncio.run(run()).output["messages"][-1]["content"]
    if path == "streaming":
        return model.complete_stream(conversation(vt), lambda chunk: None).message.content
    how = "event_loop" if path == "direct" else "blocking"
    return call(how, lambda: model.complete(conversation(vt))).message.content


def answer_on(path, content):
    if path == "streaming":
        return sse_reply([{"choices": [{"delta": {"content": content}}]},
                          {"choices": [{"delta": {}, "finish_reason": "stop"}]}, "[DONE]"])
    return answer(content)


PATHS = pytest.mark.parametrize("path", ["direct", "blocking", "run_async", "streaming"])


# How a server that read the whole request ends the connection without an answer: closed after
# working on it, or reset at once (before its delayed acknowledgement of the request went out).
READ_THEN = {"closed": slow_reply(0.5), "reset": reset_reply}


@pytest.mark.parametrize("ending", sorted(READ_THEN))
@pytest.mark.parametrize("transport", ["native", *sorted(LIBCURL)])
@PATHS
def test_a_request_the_server_read_is_never_sent_again(vt, any_server, transport, path, ending):
    # It may have acted on the request (a model call is billed), so the call fails rather than
    # sending it again on a fresh connection; the next call is served as usual.
    model = provider(vt, any_server, "openai") if transport == "native" else LIBCURL[transport](vt, any_server)
    any_server.reply(answer_on(path, "first"), READ_THEN[ending], answer_on(path, "third"))
    assert on_path(vt, model, path) == "first"
    with pytest.raises(RuntimeError, match="closed after the request was sent and before any answer came; it is not "
                                           "sent again"):
        on_path(vt, model, path)
    assert [r.connection for r in any_server.requests] == [1, 1]  # read once
    assert on_path(vt, model, path) == "third"
    assert [r.connection for r in any_server.requests] == [1, 1, 2]


def answer_then_close(content, closed):
    """Answers as a server that keeps the connection, then ends it while it is idle."""

    def reply(handler, request):
        answer(content)(handler, request)
        handler.wfile.flush()
        handler.request.shutdown(socket.SHUT_RDWR)
        handler.close_connection = True
        closed.set()

    return reply


@pytest.mark.parametrize("transport", ["native", *sorted(LIBCURL)])
@HOW
def test_a_kept_connection_closed_while_idle_still_serves_the_next_call(vt, server, transport, how):
    model = provider(vt, server, "openai") if transport == "native" else LIBCURL[transport](vt, server)
    closed = threading.Event()
    server.reply(answer_then_close("first", closed), answer("second"))
    assert complete(vt, model, how).message.content == "first"
    assert closed.wait(10)
    time.sleep(0.05)  # for the close to reach the client's socket; only the order matters
    assert complete(vt, model, how).message.content == "second"
    assert [r.connection for r in server.requests] == [1, 2]


@HOW
@pytest.mark.parametrize("timeout", ["9300000000", "18446744074", "99999999999999999999999"])
def test_a_keep_alive_timeout_past_any_clock_keeps_the_connection(vt, server, how, timeout):
    model = provider(vt, server, "openai")
    server.reply(json_reply(WHOLE, headers={"Keep-Alive": f"timeout={timeout}"}), answer("second"))
    assert complete(vt, model, how).message.content == "Hi there"
    assert complete(vt, model, how).message.content == "second"
    assert [r.connection for r in server.requests] == [1, 1]


@HOW
@pytest.mark.parametrize("prefer_libcurl", [False, True], ids=["native", "libcurl"])
def test_a_second_answer_on_an_idle_connection_answers_no_later_call(vt, how, prefer_libcurl):
    def answer_bytes(content):
        whole = json.loads(json.dumps(WHOLE))
        whole["choices"][0]["message"]["content"] = content
        return response(whole)

    peer = SecondAnswerPeer(lambda *request: answer_bytes("own"), lambda *request: answer_bytes("stale"))
    try:
        model = provider(vt, peer, "openai", prefer_libcurl=prefer_libcurl)
        for _ in range(3):
            assert complete(vt, model, how).message.content == "own"
            assert peer.leftovers_written.acquire(timeout=10)  # before the next call goes
        assert len({number for number, _, _ in peer.requests}) == 3  # none went on a connection with unread bytes
    finally:
        peer.close()
