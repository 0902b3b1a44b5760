"""A loopback HTTP/1.1 server that keeps its connections open and, a moment after it answers a
request, writes a second complete answer on the connection, now idle, as a confused or hostile
peer may. A client must never take that leftover for the answer to its next request: it does not
reuse a connection with unread bytes, and a JSON-RPC answer names its request by an id the
leftover cannot know."""

import json
import socket
import threading


def response(body, content_type="application/json", status=200):
    body = body if isinstance(body, bytes) else json.dumps(body).encode()
    reason = {200: b"OK", 202: b"Accepted", 405: b"Method Not Allowed"}[status]
    return (b"HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (status, reason, content_type.encode(), len(body))) + body


class SecondAnswerPeer:
    """`answer(method, path, message)` gives the bytes of the answer to a request (`message`: its
    JSON body, or None); `leftover(method, path, message)` those written `delay` seconds later on
    the same connection, or None for none."""

    def __init__(self, answer, leftover, delay=0.2):
        self.answer, self.leftover, self.delay = answer, leftover, delay
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self._listener.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = []  # (connection number, method, path), in arrival order
        self.leftovers_written = threading.Semaphore(0)
        self.open = 0  # connections the client has not closed
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._listener.close()
        with self.lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _accept(self):
        number = 0
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            number += 1
            with self.lock:
                self._conns.append(conn)
                self.open += 1
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        buffered = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffered:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffered += data
                head, _, rest = buffered.partition(b"\r\n\r\n")
                method, path = head.split(b" ", 2)[:2]
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(rest) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    rest += data
                body, buffered = rest[:length], rest[length:]
                message = json.loads(body) if body else None
                method, path = method.decode(), path.decode()
                with self.lock:
                    self.requests.append((number, method, path))
                conn.sendall(self.answer(method, path, message))
                leftover = self.leftover(method, path, message)
                if leftover is not None:
                    threading.Event().wait(self.delay)
                    conn.sendall(leftover)
                    self.leftovers_written.release()
        except OSError:
            return
        finally:
            conn.close()
            with self.lock:
                self.open -= 1
