"""A loopback HTTP server that speaks the providers' wire formats from scripted replies.

Each test queues replies (``server.reply(...)``); every request the server receives is recorded
in ``server.requests`` with its path, headers and JSON body, so tests check both directions.
"""

from __future__ import annotations

import base64
import hashlib
import json
import queue
import socket
import ssl
import struct
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Iterable

import pytest


class Request:
    def __init__(self, method: str, path: str, headers: dict, body: bytes, connection: int = 0):
        self.method = method
        self.path = path
        self.headers = headers  # lower-case names
        self.connection = connection  # the server's count of connections when this one opened
        self.raw = body
        self.frames = []  # (opcode, payload) of the WebSocket frames after the first message
        self.done = threading.Event()  # set when a WebSocket reply is over
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None


Reply = Callable[[BaseHTTPRequestHandler, Request], None]


def json_reply(obj, status: int = 200, headers: dict | None = None) -> Reply:
    def reply(handler, _request):
        body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(body)

    return reply


def sse_body(events: Iterable) -> bytes:
    """Events are data strings, dicts (sent as JSON) or (event name, data) pairs."""
    out = []
    for event in events:
        name = None
        if isinstance(event, tuple):
            name, event = event
        if not isinstance(event, str):
            event = json.dumps(event)
        out.append((f"event: {name}\n" if name else "") + f"data: {event}\n\n")
    return "".join(out).encode()


def sse_reply(events: Iterable, chunked: bool = True, pause: float = 0.0) -> Reply:
    """Streams the events one write each; `pause` seconds between them."""
    pieces = [sse_body([e]) for e in events]

    def reply(handler, _request):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        if chunked:
            handler.send_header("Transfer-Encoding", "chunked")
        else:
            handler.send_header("Connection", "close")
            handler.close_connection = True
        handler.end_headers()
        for piece in pieces:
            if chunked:
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                handler.wfile.write(piece)
            handler.wfile.flush()
            if pause:
                time.sleep(pause)
        if chunked:
            handler.wfile.write(b"0\r\n\r\n")

    return reply


def raw_reply(data: bytes) -> Reply:
    """Writes `data` as it stands and closes the connection (for broken responses)."""

    def reply(handler, _request):
        handler.wfile.write(data)
        handler.wfile.flush()
        handler.close_connection = True

    return reply


def reset_reply(handler, _request):
    """Resets the connection once the request was read whole (SO_LINGER 0, as load balancers and
    crashing workers do): no FIN comes before the reset."""
    handler.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    handler.server.resetting.add(handler.request)
    handler.close_connection = True


def slow_reply(seconds: float, then: Reply | None = None) -> Reply:
    def reply(handler, request):
        time.sleep(seconds)
        if then:
            then(handler, request)
        else:
            handler.close_connection = True

    return reply


def websocket_reply(messages: Iterable, status: int = 101, headers: dict | None = None,
                    close: bytes | None = struct.pack("!H", 1000)) -> Reply:
    """Accepts a WebSocket (its 101 with `headers` added, or left out where None), records the
    client's first message as the request body, then sends each message (dicts as JSON, bytes as
    prebuilt frames) as a text frame and a close frame with the body `close` (None: no close
    frame). The frames the client sends after its first message, up to its close, go to
    `request.frames`; `request.done` is set once the client is gone."""

    def reply(handler, request):
        key = request.headers.get("sec-websocket-key", "")
        if status != 101:
            json_reply({"error": {"message": "no socket for you"}}, status)(handler, request)
            return
        accept = base64.b64encode(
            hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
        ).decode()
        handler.send_response(101)
        head = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Accept": accept, **(headers or {})}
        for name, value in head.items():
            if value is not None:
                handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.flush()
        handler.close_connection = True
        try:
            request.raw = read_client_frame(handler.rfile)
            request.json = json.loads(request.raw)
            for message in messages:
                if isinstance(message, bytes):  # a prebuilt frame
                    handler.wfile.write(message)
                    continue
                text = message if isinstance(message, str) else json.dumps(message)
                handler.wfile.write(server_frame(0x1, text.encode()))
            if close is not None:
                handler.wfile.write(server_frame(0x8, close))
            handler.wfile.flush()
            # Read the client's pongs up to its close, so closing here resets nothing unread.
            while not request.frames or request.frames[-1][0] != 0x8:
                request.frames.append(read_client_frame(handler.rfile, opcode=True))
        except (ValueError, OSError):  # the client went away
            pass
        finally:
            request.done.set()

    return reply


def server_frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def read_client_frame(rfile, opcode: bool = False):
    b0, b1 = rfile.read(2)
    assert b1 & 0x80, "client frames must be masked"
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", rfile.read(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", rfile.read(8))[0]
    mask = rfile.read(4)
    data = rfile.read(n)
    payload = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
    return (b0 & 0x0F, payload) if opcode else payload


class LoopbackServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.replies: queue.Queue[Reply] = queue.Queue()
        self.requests: list[Request] = []
        self.connections = 0
        self._counting = threading.Lock()
        self.resetting = set()  # connections reset_reply ends: closed with no FIN first
        self.url = f"http://127.0.0.1:{self.server_address[1]}"

    def opened(self) -> int:
        with self._counting:
            self.connections += 1
            return self.connections

    def handle_error(self, request, client_address):
        # Clients that give up on purpose (timeouts, size limits) reset their connections.
        import sys

        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def reply(self, *replies: Reply) -> None:
        for r in replies:
            self.replies.put(r)

    def shutdown_request(self, request):
        if request in self.resetting:
            self.resetting.discard(request)
            self.close_request(request)
        else:
            super().shutdown_request(request)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as real services offer

    def log_message(self, *args):  # keep test output clean
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this the body waits for the client's
        # delayed acknowledgement of the headers on every kept-alive connection.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection_number = self.server.opened()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body,
                          self.connection_number)
        self.server.requests.append(request)
        try:
            reply = self.server.replies.get_nowait()
        except queue.Empty:
            reply = json_reply({"error": {"message": "no reply queued"}}, 599)
        try:
            reply(self, request)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_POST = _serve
    do_GET = _serve


@pytest.fixture
def server():
    srv = LoopbackServer()
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    yield srv
    srv.shutdown()
    srv.server_close()


@pytest.fixture(scope="session")
def vt():
    import vantorel_engine._vantorel as module

    return module


def self_signed_certificate(tmp_path, names=("localhost",)):
    """A certificate for 127.0.0.1 and `names`, signed by no authority: its and its key's paths."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    alt = ",".join(["IP:127.0.0.1", *(f"DNS:{name}" for name in names)])
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", f"subjectAltName={alt}",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def tls_loopback_server(tmp_path, names=("localhost",)):
    """A LoopbackServer over HTTPS with a certificate of its own for 127.0.0.1 and `names`
    (signed by no authority); returns it, serving, and the certificate's path."""
    cert, key = self_signed_certificate(tmp_path, names)
    srv = LoopbackServer()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    srv.socket = context.wrap_socket(srv.socket, server_side=True)
    srv.url = srv.url.replace("http://", "https://")
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    return srv, cert


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RawServer:
    """Loopback HTTP/1.1 on plain sockets, one thread per connection running `serve(conn)`."""

    def __init__(self, serve):
        self.serve = serve
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()


@pytest.fixture
def raw_servers():
    made = []

    def make(serve):
        made.append(RawServer(serve))
        return made[-1]

    yield make
    for srv in made:
        srv.close()
