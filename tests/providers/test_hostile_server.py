"""A server's bytes are hostile input. Whatever framing an answer has, the call it answers ends
promptly with its own answer or a clear error, the process survives, and no later call on the
same provider gets an answer that was not its own: each case is followed by two ordinary calls
whose markers must come back in order. Both transports, blocking calls and calls on the
provider's event loop, plain HTTP and (for bytes left behind inside TLS) HTTPS."""

import json
import socket
import time

import pytest

from conftest import json_reply, raw_reply, sse_body, sse_reply
from test_keep_alive import HOW, WHOLE, any_server, call, kept_open  # noqa: F401 - any_server is a fixture
from test_schema import conversation, provider

STREAM = pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
TRANSPORT = pytest.mark.parametrize("prefer_libcurl", [False, True], ids=["native", "libcurl"])


def whole_body(marker):
    whole = json.loads(json.dumps(WHOLE))
    whole["choices"][0]["message"]["content"] = marker
    return json.dumps(whole).encode()


def events(marker):
    return [{"choices": [{"delta": {"content": marker}}]}, {"choices": [{"delta": {}, "finish_reason": "stop"}]},
            "[DONE]"]


def own_reply(marker, stream):
    return sse_reply(events(marker)) if stream else json_reply(json.loads(whole_body(marker)))


def answer_bytes(marker):
    """A whole, well-framed answer carrying `marker`, as raw bytes."""
    body = whole_body(marker)
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def chunked_head(extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n" + extra + b"\r\n"


def oversized_chunk(size):
    """A chunk claiming `size` bytes, then a real event, the last chunk, and the connection's end."""
    return raw_reply(chunked_head() + size + b"\r\n" + sse_body(events("stray")) + b"\r\n0\r\n\r\n")


STRAY = answer_bytes("stray")


def no_content_then(data, after=0.5):
    def reply(handler, _request):
        handler.wfile.write(b"HTTP/1.1 204 No Content\r\n\r\n")
        handler.wfile.flush()
        time.sleep(after)
        handler.wfile.write(data)
        handler.wfile.flush()

    return reply

# What the first call gets -> what the engine's own client must say about it. Kept-open replies
# leave the connection to the client: a client that trusted it again would hand the stray answer
# to the next call.
HOSTILE = {
    # Chunk sizes that once wrapped a size computation: the default stream limit refuses the
    # first two as they are announced.
    "chunk-ffffffffffffffff": (oversized_chunk(b"ffffffffffffffff"), r"max_stream_response_bytes \(16777216 bytes\)"),
    "chunk-fffffffffffffffe": (oversized_chunk(b"fffffffffffffffe"), r"max_stream_response_bytes \(16777216 bytes\)"),
    "chunk--1": (kept_open(chunked_head() + b"-1\r\n" + STRAY), r"chunk size"),
    "chunk--2": (kept_open(chunked_head() + b"-2\r\n" + STRAY), r"chunk size"),
    "chunk-size-overflow": (kept_open(chunked_head() + b"1" + b"0" * 16 + b"\r\n" + STRAY), r"(?i)chunk size overflow"),
    "unrequested-101": (kept_open(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                                  + STRAY), r"101 Switching Protocols to a request that asked for no upgrade"),
    "xchunked": (kept_open(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nstray\r\n0\r\n\r\n" + STRAY),
                 r'Transfer-Encoding "xchunked" is not chunked'),
    "bare-lf-header-lines": (kept_open(STRAY.replace(b"\r\n", b"\n")), r"malformed HTTP response"),
    "conflicting-content-length": (kept_open(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nstray!"
                                             + STRAY), r"(?i)duplicate content-length"),
    "content-length-with-chunked": (kept_open(chunked_head(b"Content-Length: 5\r\n") + b"5\r\nstray\r\n0\r\n\r\n"
                                              + STRAY), r"(?i)content-length can't be present"),
    "not-http": (kept_open(b"SSH-2.0-OpenSSH_9.2\r\n\r\n" + STRAY), r"malformed HTTP response"),
    "status-not-a-number": (kept_open(STRAY.replace(b"200 OK", b"2OO OK", 1)), r"malformed HTTP response"),
    "chunked-chunked": (kept_open(chunked_head().replace(b"chunked", b"chunked, chunked") + b"5\r\nstray\r\n0\r\n\r\n"
                                  + STRAY), r'Transfer-Encoding "chunked, chunked" is not chunked'),
    "chunked-twice": (kept_open(chunked_head(b"Transfer-Encoding: chunked\r\n") + b"5\r\nstray\r\n0\r\n\r\n" + STRAY),
                      r'Transfer-Encoding "chunked, chunked" is not chunked'),
    # An answer the call cannot use, and stray bytes after it while the next call may be going out.
    "no-content-then-stray": (no_content_then(STRAY), r"malformed response .*HTTP 204|stream|no answer"),
    "endless-interim-answers": (kept_open(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" * 4000 + STRAY),
                                r"response headers from .* exceed 65536 bytes"),
}


@TRANSPORT
@HOW
@STREAM
@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_answers_end_cleanly_and_never_answer_another_call(vt, server, case, stream, how, prefer_libcurl):
    hostile, match = HOSTILE[case]
    server.reply(hostile, own_reply("second", stream), own_reply("third", stream))
    model = provider(vt, server, "openai", prefer_libcurl=prefer_libcurl)

    def complete():
        params = conversation(vt)
        params.timeout_seconds = 10  # a call that waits on the dead connection fails the match
        if stream:
            return call(how, lambda: model.complete_stream(params, lambda chunk: None))
        return call(how, lambda: model.complete(params))

    if prefer_libcurl and case != "unrequested-101":
        # libcurl frames answers its own way: it may refuse the bytes or take what follows them as
        # this call's answer, but never hand them to another call.
        try:
            complete()
        except RuntimeError:
            pass
    else:
        with pytest.raises(RuntimeError, match=match):
            complete()
    assert [complete().message.content for _ in range(2)] == ["second", "third"]


# With the limit off (0) or as high as it goes, no limit refuses such a chunk (2^64 - 1 is a size
# llhttp accepts): the body is cut short when the server closes, and that is what the call reports.
@HOW
@STREAM
@pytest.mark.parametrize("limit", [0, 2**64 - 1])
@pytest.mark.parametrize("size", [b"ffffffffffffffff", b"fffffffffffffffe"])
def test_chunk_sizes_near_two_to_the_64_under_any_stream_limit(vt, server, size, limit, stream, how):
    server.reply(oversized_chunk(size), own_reply("second", stream))
    model = provider(vt, server, "openai", max_stream_response_bytes=limit)
    seen = []
    make = (lambda: model.complete_stream(conversation(vt), seen.append)) if stream else (
        lambda: model.complete(conversation(vt)))
    with pytest.raises(RuntimeError, match=r"connection closed in the middle of the response \(truncated\)"):
        call(how, make)
    assert seen in ([], ["stray"])  # what did arrive whole may be handed on, and nothing more
    assert call(how, make).message.content == "second"


BOM = b"\xef\xbb\xbf"


def stream_after_a_byte_order_mark(split):
    """A chunked stream whose first bytes are a UTF-8 byte-order mark, alone in the first chunk
    or in the same chunk as the first event."""
    events = sse_body([{"choices": [{"delta": {"content": "re:"}}]}, {"choices": [{"delta": {"content": "m-x"}}]},
                       {"choices": [{"delta": {}, "finish_reason": "stop"}]}, "[DONE]"])
    pieces = [BOM[:1], BOM[1:] + events] if split else [BOM + events]
    return kept_open(chunked_head() + b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n")


@TRANSPORT
@HOW
@pytest.mark.parametrize("split", [False, True], ids=["mark-with-event", "mark-split"])
def test_a_leading_byte_order_mark_costs_no_event(vt, server, split, how, prefer_libcurl):
    server.reply(stream_after_a_byte_order_mark(split))
    model = provider(vt, server, "openai", prefer_libcurl=prefer_libcurl)
    chunks = []
    answer = call(how, lambda: model.complete_stream(conversation(vt), chunks.append))
    assert (answer.message.content, chunks) == ("re:m-x", ["re:", "m-x"])


def corked(data):
    """Writes `data` as two TLS records in one TCP segment: an answer and what follows it."""
    first, rest = data

    def reply(handler, _request):
        raw = handler.request
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        handler.wfile.write(first)
        handler.wfile.flush()
        handler.wfile.write(rest)
        handler.wfile.flush()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)

    return reply


# libcurl reuses a connection with bytes waiting on it; that is its own behaviour, left as it is.
@HOW
def test_bytes_after_an_answer_never_answer_the_next_call(vt, any_server, how):
    srv = any_server
    srv.reply(corked((answer_bytes("first"), STRAY)), own_reply("second", False))
    model = provider(vt, srv, "openai")
    assert [call(how, lambda: model.complete(conversation(vt))).message.content for _ in range(2)] == \
        ["first", "second"]
    assert [r.connection for r in srv.requests] == [1, 2]

