"""A streamable-HTTP MCP server on a raw loopback socket, whose answers to tools/list a test
writes byte by byte. Every answer closes its connection when written, unless it ends in HOLD: the
connection is then held open until the client closes it (or the peer is closed)."""

import json
import socket
import threading

HOLD = object()
BOM = b"\xef\xbb\xbf"


def sse(message, event="message"):
    return b"event: %s\ndata: %s\n\n" % (event.encode(), json.dumps(message).encode())


def tools(request_id, name):
    return {"jsonrpc": "2.0", "id": request_id, "result": {"tools": [{"name": name, "inputSchema": {"type": "object"}}]}}


def head(status=200, content_type="text/event-stream", length=None, extra=b""):
    reason = {200: b"OK", 202: b"Accepted", 404: b"Not Found", 500: b"Internal Server Error"}[status]
    lines = [b"HTTP/1.1 %d %s" % (status, reason), b"Content-Type: " + content_type.encode(), b"Connection: close"]
    if length is not None:
        lines.append(b"Content-Length: %d" % length)
    return b"\r\n".join(lines) + b"\r\n" + extra + b"\r\n"


def json_answer(message, status=200, extra=b""):
    body = json.dumps(message).encode()
    return head(status, "application/json", len(body), extra) + body


class Peer:
    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d/mcp" % self._listener.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = []      # (verb, lower-cased headers, message or None), in arrival order
        self.scripts = []       # for the next tools/list requests: message -> iterable of bytes (or HOLD)
        self.session_ids = []   # handed out by the next initialize requests; then "s-<n>"
        self.forget = False     # answer the next request that carries a session id with 404
        self.hold_delete = False  # never answer a DELETE
        self.hold_replies = False  # never answer the client's replies to the server's requests
        self._sessions = 0
        self._conns = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._closed = True
        self._listener.close()
        with self.lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def seen(self, method):
        with self.lock:
            return [(headers, message) for verb, headers, message in self.requests
                    if message and message.get("method") == method]

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self.lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            verb, headers, message = self._read(conn)
            with self.lock:
                self.requests.append((verb, headers, message))
            for chunk in self._answer(verb, headers, message):
                if chunk is HOLD:
                    while conn.recv(65536):  # until the client closes
                        pass
                    break
                conn.sendall(chunk)
        except OSError:
            pass  # the client went away mid-answer, as it may
        finally:
            conn.close()

    @staticmethod
    def _read(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                raise OSError("closed before a request")
            data += more
        head_bytes, body = data.split(b"\r\n\r\n", 1)
        lines = head_bytes.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = int(headers.get("content-length", 0))
        while len(body) < length:
            body += conn.recv(65536)
        return lines[0].split(" ")[0], headers, json.loads(body) if body else None

    def _answer(self, verb, headers, message):
        if verb == "DELETE":
            return [HOLD] if self.hold_delete else [head(200, length=0)]
        if headers.get("mcp-session-id") and self.forget:
            self.forget = False
            return [head(404, "text/plain", 17) + b"Session not found"]
        if "id" in message and "method" not in message and self.hold_replies:
            return [HOLD]
        if "id" not in message or "method" not in message:
            return [head(202, length=0)]  # a notification, or a reply to the server
        if message["method"] == "initialize":
            with self.lock:
                self._sessions += 1
                session = self.session_ids.pop(0) if self.session_ids else b"s-%d" % self._sessions
            result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                      "serverInfo": {"name": "peer", "version": "1"}}
            return [json_answer({"jsonrpc": "2.0", "id": message["id"], "result": result},
                                extra=b"Mcp-Session-Id: " + session + b"\r\n")]
        with self.lock:
            script = self.scripts.pop(0) if self.scripts else None
        if script is None:
            return [json_answer(tools(message["id"], "plain"))]
        return script(message)
