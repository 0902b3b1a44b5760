"""A model call is billed work: a request goes again only when the server provably never read
it. A server that read the request and closed or reset without answering fails the call (the
node's retry policy decides whether to call again: test_keep_alive.py); a kept connection the
server closed as the next request went out costs that request one more try on a fresh connection
when the client can prove the request met the close, and fails it as not sent again when it
cannot. A server that stops reading a request and answers (413 for a body too big) is heard, and
the request is not sent again."""

from __future__ import annotations

import json
import random
import select
import socket
import struct
import time
from collections import Counter

import pytest

from conftest import slow_reply
from test_keep_alive import HOW, WHOLE, answer, any_server, call, complete  # noqa: F401 - any_server is a fixture
from test_schema import provider

pytestmark = pytest.mark.timeout(120)


@HOW
def test_a_request_the_server_read_and_dropped_is_not_sent_again(vt, any_server, how):
    # Read whole, worked on, then the connection closed without an answer.
    model = provider(vt, any_server, "openai")
    any_server.reply(answer("first"), slow_reply(0.5))
    assert complete(vt, model, how).message.content == "first"
    with pytest.raises(RuntimeError, match="closed after the request was sent and before any answer came; it is not "
                                           "sent again"):
        complete(vt, model, how)
    assert [r.connection for r in any_server.requests] == [1, 1]
    any_server.reply(answer("later"))
    assert complete(vt, model, how).message.content == "later"


def read_request(conn, buffered):
    """One request's head and body from `conn`, `buffered` holding what was read before; None
    at the connection's end."""
    while b"\r\n\r\n" not in buffered:
        data = conn.recv(65536)
        if not data:
            return None
        buffered += data
    head, _, rest = buffered.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return head, rest, length


def reply_bytes(status, body, close=False):
    body = json.dumps(body).encode()
    reason = {200: "OK", 413: "Payload Too Large"}[status]
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n"
            % (status, reason.encode(), len(body), b"Connection: close\r\n" if close else b"")) + body


def whole_answer(content):
    whole = json.loads(json.dumps(WHOLE))
    whole["choices"][0]["message"]["content"] = content
    return whole


def params_saying(vt, content, timeout=10):
    params = vt.CompletionParams(messages=[vt.ChatMessage(role="user", content=content)])
    params.timeout_seconds = timeout
    return params


@HOW
@pytest.mark.parametrize("prefer_libcurl", [False, True], ids=["native", "libcurl"])
def test_the_idle_close_race_reads_every_call_at_most_once(vt, raw_servers, how, prefer_libcurl):
    """The server closes a connection once it has been idle for a few milliseconds, without
    reading what may have just arrived; calls come about as often. A call whose request met the
    close goes once more on a fresh connection where the client can prove the server never read
    it, and fails as not sent again where it cannot (the window is narrow: a client that reused
    connections the server had already closed would fail about half the calls). None is read
    twice, and no call gets another's answer."""
    idle = 0.004
    seen = Counter()

    def serve(conn):
        buffered, wait = b"", None  # a fresh connection waits for its first request
        while True:
            if not buffered and not select.select([conn], [], [], wait)[0]:
                return  # idle: closed, whatever arrives now goes unread
            wait = idle
            request = read_request(conn, buffered)
            if request is None:
                return
            _head, rest, length = request
            while len(rest) < length:
                rest += conn.recv(65536)
            body, buffered = rest[:length], rest[length:]
            content = json.loads(body)["messages"][-1]["content"]
            seen[content] += 1
            conn.sendall(reply_bytes(200, whole_answer("re: " + content)))

    srv = raw_servers(serve)
    model = provider(vt, srv, "openai", prefer_libcurl=prefer_libcurl)
    rng = random.Random(7)
    answers, failed = [], []
    for n in range(120):
        try:
            answers.append(call(how, lambda: model.complete(params_saying(vt, f"r{n}"))).message.content)
        except RuntimeError as error:
            assert "it is not sent again" in str(error), error
            failed.append(n)
        time.sleep(idle + rng.uniform(-0.002, 0.002))
    assert answers == [f"re: r{n}" for n in range(120) if n not in failed]
    assert len(failed) <= 12, failed
    assert set(seen.values()) == {1} and len(seen) == 120 - len(failed)
    assert srv.connections > 1  # the server did close connections under the calls


EIGHT_MB = 8 * 1024 * 1024


@HOW
@pytest.mark.parametrize("kept", [False, True], ids=["fresh", "kept"])
def test_an_early_answer_to_a_big_request_is_heard_and_the_request_goes_once(vt, raw_servers, how, kept):
    """The server reads the head of an 8 MB request, answers 413 and closes, the body unread."""
    heads = []

    def serve(conn):
        buffered = b""
        while True:
            request = read_request(conn, buffered)
            if request is None:
                return
            head, rest, length = request
            heads.append(length)
            if length > 1024 * 1024:
                conn.sendall(reply_bytes(413, {"error": {"message": "request of %d bytes is over the 1 MB limit"
                                                                    % length}}, close=True))
                return
            while len(rest) < length:
                rest += conn.recv(65536)
            buffered = rest[length:]
            conn.sendall(reply_bytes(200, whole_answer("small")))

    srv = raw_servers(serve)
    model = provider(vt, srv, "openai")
    if kept:
        assert call(how, lambda: model.complete(params_saying(vt, "small"))).message.content == "small"
    with pytest.raises(RuntimeError, match=r"HTTP 413 .*over the 1 MB limit"):
        call(how, lambda: model.complete(params_saying(vt, "x" * EIGHT_MB)))
    assert len([n for n in heads if n > EIGHT_MB]) == 1


def half_close_read_reset(seen):
    """A server that answers the first request on a connection, and for the next one, in this
    order: half-closes the connection as the request arrives, reads the request whole all the
    same, and resets the connection without an answer. Reading after its own FIN, it may well act
    on the request, whatever the client's kernel saw of acknowledgements."""

    def serve(conn):
        buffered, answered = b"", False
        while True:
            if answered:
                select.select([conn], [], [], 10)
                conn.shutdown(socket.SHUT_WR)
            request = read_request(conn, buffered)
            if request is None:
                return
            _head, rest, length = request
            while len(rest) < length:
                rest += conn.recv(65536)
            body, buffered = rest[:length], rest[length:]
            content = json.loads(body)["messages"][-1]["content"]
            seen[content] += 1
            if answered:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return  # closed with unread nothing: the linger of 0 resets it
            conn.sendall(reply_bytes(200, whole_answer("re: " + content)))
            answered = True

    return serve


@HOW
@pytest.mark.parametrize("prefer_libcurl", [False, True], ids=["native", "libcurl"])
@pytest.mark.parametrize("size", [100, 20000, 1 << 20])
def test_a_half_closing_server_that_read_the_request_gets_it_once(vt, raw_servers, how, prefer_libcurl, size):
    seen = Counter()
    srv = raw_servers(half_close_read_reset(seen))
    model = provider(vt, srv, "openai", prefer_libcurl=prefer_libcurl)
    assert call(how, lambda: model.complete(params_saying(vt, "first"))).message.content == "re: first"
    padded = "second" + " " * size
    with pytest.raises(RuntimeError, match="it is not sent again"):
        call(how, lambda: model.complete(params_saying(vt, padded)))
    for _ in range(500):  # the server reads it as the call fails
        if padded in seen:
            break
        time.sleep(0.01)
    assert seen == Counter({"first": 1, padded: 1})
    assert call(how, lambda: model.complete(params_saying(vt, "third"))).message.content == "re: third"
