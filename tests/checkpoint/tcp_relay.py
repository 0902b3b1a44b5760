"""A loopback TCP relay that can restart like a database server.

`python tcp_relay.py <target port>` prints the port it listens on, then reads commands from
stdin. "restart <seconds>" drops every open connection and prints "down", refuses new ones for
that many seconds, then listens again on the same port and prints "up". It runs in a process of its own so that it keeps
relaying while the test's process waits inside the engine.
"""

import socket
import sys
import threading
import time

target = ("127.0.0.1", int(sys.argv[1]))
lock = threading.Lock()
open_sockets = []


def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(listener):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        server = socket.create_connection(target)
        with lock:
            open_sockets.extend((client, server))
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


def listen(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen()
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    return listener


listener = listen(0)
port = listener.getsockname()[1]
print(port, flush=True)
for line in sys.stdin:
    command, *args = line.split()
    if command == "restart":
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        with lock:
            for s in open_sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            open_sockets.clear()
        print("down", flush=True)
        time.sleep(float(args[0]))
        listener = listen(port)
        print("up", flush=True)
