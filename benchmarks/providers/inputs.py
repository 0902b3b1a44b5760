"""The shared input: one chat completion, one stream of 100,000 tokens, and a loopback server
process that answers every POST with the prepared bytes as fast as Python can."""

from __future__ import annotations

import asyncio
import json
import multiprocessing
import socket

CALLS = 1_000
STREAM_TOKENS = 100_000

REQUEST = {"model": "bench", "messages": [{"role": "user", "content": "Say something."}], "temperature": 0.7}

COMPLETION = json.dumps({
    "id": "chatcmpl-bench", "object": "chat.completion", "model": "bench",
    "choices": [{"index": 0, "finish_reason": "stop",
                 "message": {"role": "assistant", "content": "A short answer of a few words."}}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20},
}).encode()


def stream_body(tokens: int = STREAM_TOKENS) -> bytes:
    events = [json.dumps({"id": "c", "choices": [{"index": 0, "delta": {"content": f"tok{i % 100} "}}]})
              for i in range(tokens)]
    events.append(json.dumps({"id": "c", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}))
    events.append("[DONE]")
    return "".join(f"data: {e}\n\n" for e in events).encode()


def _response(body: bytes, content_type: str, chunked: bool) -> bytes:
    head = b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type.encode() + b"\r\n"
    if not chunked:
        return head + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
    # Three chunks of about a third each, so chunk sizes are parsed, not just the last one.
    third = len(body) // 3 + 1
    pieces = [body[i:i + third] for i in range(0, len(body), third)]
    return (head + b"Transfer-Encoding: chunked\r\n\r\n" +
            b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n")


class _Protocol(asyncio.Protocol):
    def __init__(self, replies):
        self.replies = replies
        self.buffer = b""

    def connection_made(self, transport):
        self.transport = transport
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buffer[:end].decode("latin-1").lower()
            length = 0
            for line in head.split("\r\n"):
                if line.startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if len(self.buffer) < end + 4 + length:
                return
            self.buffer = self.buffer[end + 4 + length:]
            stream = b'"stream": true' in data or b'"stream":true' in data or "stream" in head.split(" ", 2)[1]
            self.transport.write(self.replies["stream" if stream else "whole"])


def _serve(port_pipe, chunked, certificate=None):
    replies = {"whole": _response(COMPLETION, "application/json", chunked),
               "stream": _response(stream_body(), "text/event-stream", chunked)}
    context = None
    if certificate:
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)

    async def main():
        server = await asyncio.get_running_loop().create_server(lambda: _Protocol(replies), "127.0.0.1", 0,
                                                                ssl=context)
        port_pipe.send(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


class Server:
    """The server runs in its own process, so it never competes with the client for the GIL.
    `chunked`: answers come in chunks rather than with a Content-Length; `certificate`, a
    (certificate file, key file) pair, makes it serve HTTPS."""

    def __init__(self, chunked: bool = False, certificate=None):
        self.chunked = chunked
        self.certificate = certificate

    def __enter__(self):
        parent, child = multiprocessing.Pipe()
        self.process = multiprocessing.Process(target=_serve, args=(child, self.chunked, self.certificate),
                                               daemon=True)
        self.process.start()
        self.port = parent.recv()
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.join()
