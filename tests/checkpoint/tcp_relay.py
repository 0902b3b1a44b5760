"""A loopback TCP relay that can restart like a database server.

`python tcp_relay.py <target port>` prints the port it listens on, then reads commands from
stdin. "restart <seconds>" drops every open connection and prints "down", refuses new ones for
that many seconds, then listens again on the same port and prints "up". "silent <seconds>" does
the same but then accepts connections and never answers them (a server that hangs), printing
"silent". "freeze" stops relaying on the open connections, which stay open, and prints "frozen".
"limit <bytes>" makes every connection stop relaying what the client sends once that many bytes
went through (a server that stops reading), and prints "limited". "thaw" relays everything again
and prints "thawed". "accepted" prints how many connections were made through the relay.
It runs in a process of its own so that it keeps relaying while the test's process waits inside
the engine.
"""

import socket
import sys
import threading
import time

target = ("127.0.0.1", int(sys.argv[1]))
lock = threading.Lock()
open_sockets = []
frozen = threading.Event()
limit = None  # bytes a client's data may run to on each connection
accepted = 0


def pump(source, sink, from_client=False):
    relayed = 0
    try:
        while data := source.recv(65536):
            while frozen.is_set() or (from_client and limit is not None and relayed >= limit):
                time.sleep(0.05)
            sink.sendall(data)
            relayed += len(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(listener, answering):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        if not answering:
            with lock:
                open_sockets.append(client)
            continue
        server = socket.create_connection(target)
        global accepted
        with lock:
            open_sockets.extend((client, server))
            accepted += 1
        for a, b, from_client in ((client, server, True), (server, client, False)):
            threading.Thread(target=pump, args=(a, b, from_client), daemon=True).start()


def listen(port, answering=True):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen()
    threading.Thread(target=serve, args=(listener, answering), daemon=True).start()
    return listener


listener = listen(0)
port = listener.getsockname()[1]
print(port, flush=True)
for line in sys.stdin:
    command, *args = line.split()
    if command == "freeze":
        frozen.set()
        print("frozen", flush=True)
    elif command == "limit":
        limit = int(args[0])
        print("limited", flush=True)
    elif command == "thaw":
        limit = None
        frozen.clear()
        print("thawed", flush=True)
    elif command == "accepted":
        with lock:
            print(accepted, flush=True)
    elif command in ("restart", "silent"):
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
        listener = listen(port, answering=command == "restart")
        print("up" if command == "restart" else "silent", flush=True)
