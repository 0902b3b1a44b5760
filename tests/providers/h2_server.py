"""An HTTPS loopback chat-completions server that speaks HTTP/2 (the `h2` package) to a client
that offers it and HTTP/1.1 to one that does not, answering ``re: <content>`` for the last
message's content. Over HTTP/2 it can refuse every n-th stream (RST_STREAM REFUSED_STREAM) and
rotate each connection after n answers (GOAWAY naming the last stream it processed, a short
linger, then the close), as servers and load balancers do; over HTTP/1.1 it rotates with
`Connection: close`. It counts what it processed, by content: a stream it refused or left above
a GOAWAY is never processed."""

from __future__ import annotations

import json
import socket
import ssl
import threading
from collections import Counter

from h2.config import H2Configuration
from h2.connection import H2Connection
from h2.errors import ErrorCodes
from h2.events import DataReceived, RequestReceived, StreamEnded
from h2.exceptions import ProtocolError

from conftest import RawServer

LINGER = 0.3  # seconds a connection stays open after its GOAWAY, taking nothing more


def answer(content: str) -> bytes:
    return json.dumps({
        "choices": [{"message": {"role": "assistant", "content": "re: " + content}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }).encode()


class H2Server:
    def __init__(self, cert, key, refuse_every: int = 0, rotate_after: int = 0):
        self.refuse_every = refuse_every
        self.rotate_after = rotate_after
        self.processed = Counter()  # content -> times processed
        self.protocols = Counter()  # connections by protocol
        self.refused = 0
        self.goaways = 0
        self._streams = 0  # requests received over every connection, refused ones included
        self._lock = threading.Lock()
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(cert, key)
        self._context.set_alpn_protocols(["h2", "http/1.1"])
        self._raw = RawServer(self._connection)
        self.url = self._raw.url.replace("http://", "https://")

    def close(self):
        self._raw.close()

    def _connection(self, raw):
        with self._context.wrap_socket(raw, server_side=True) as conn:
            protocol = conn.selected_alpn_protocol() or "http/1.1"
            with self._lock:
                self.protocols[protocol] += 1
            try:
                (self._h2 if protocol == "h2" else self._http1)(conn)
            except ProtocolError:
                pass

    def _process(self, body: bytes) -> bytes:
        content = json.loads(body)["messages"][-1]["content"]
        with self._lock:
            self.processed[content] += 1
        return answer(content)

    def _refuses_next(self) -> bool:
        with self._lock:
            self._streams += 1
            refuse = bool(self.refuse_every) and self._streams % self.refuse_every == 0
            self.refused += refuse
            return refuse

    def _h2(self, conn):
        h2 = H2Connection(H2Configuration(client_side=False))
        h2.initiate_connection()
        conn.sendall(h2.data_to_send())
        bodies: dict[int, bytes] = {}
        answered = 0
        going = False
        while True:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                return
            if not data:
                return
            for event in h2.receive_data(data):
                if isinstance(event, RequestReceived):
                    bodies[event.stream_id] = b""
                elif isinstance(event, DataReceived):
                    bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                    h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, StreamEnded):
                    body = bodies.pop(event.stream_id, b"")
                    if going:
                        continue  # above the GOAWAY's last stream
                    if self._refuses_next():
                        h2.reset_stream(event.stream_id, ErrorCodes.REFUSED_STREAM)
                        continue
                    reply = self._process(body)
                    h2.send_headers(event.stream_id, [(":status", "200"), ("content-type", "application/json"),
                                                      ("content-length", str(len(reply)))])
                    h2.send_data(event.stream_id, reply, end_stream=True)
                    answered += 1
                    if self.rotate_after and answered >= self.rotate_after:
                        h2.close_connection(last_stream_id=event.stream_id)
                        going = True
                        with self._lock:
                            self.goaways += 1
                        conn.settimeout(LINGER)
            conn.sendall(h2.data_to_send())

    def _http1(self, conn):
        stream = conn.makefile("rb")
        answered = 0
        while stream.readline():
            length = 0
            while (line := stream.readline()) not in (b"\r\n", b"\n", b""):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            reply = self._process(stream.read(length))
            answered += 1
            close = bool(self.rotate_after) and answered >= self.rotate_after
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n%s"
                         % (len(reply), b"Connection: close\r\n" if close else b"", reply))
            if close:
                return
