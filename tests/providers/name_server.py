"""A loopback DNS server for the name-lookup tests: answers A and AAAA questions from a table of
names, leaves names marked silent unanswered (a name service that does not answer), and AAAA
questions for names marked so (a firewall or an old resolver that drops them), and answers other
names with NXDOMAIN. Serves UDP on its own thread."""

from __future__ import annotations

import ipaddress
import socket
import struct
import threading
from collections import Counter

A, AAAA = 1, 28


class NameServer:
    def __init__(self, names: dict[str, list[str]], silent: tuple[str, ...] = (), drop_aaaa: tuple[str, ...] = ()):
        self.names = {name.lower(): addresses for name, addresses in names.items()}
        self.silent = {name.lower() for name in silent}
        self.drop_aaaa = {name.lower() for name in drop_aaaa}
        self.questions = Counter()  # name -> questions received
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self._socket.getsockname()[1]
        self._closing = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._closing = True
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as waker:
            waker.sendto(b"", self._socket.getsockname())
        self._thread.join(5)
        self._socket.close()

    def _serve(self):
        while True:
            query, peer = self._socket.recvfrom(4096)
            if self._closing:
                return
            if len(query) < 12:
                continue
            reply = self._answer(query)
            if reply:
                self._socket.sendto(reply, peer)

    def _answer(self, query: bytes) -> bytes | None:
        ident, _flags, questions = struct.unpack_from("!HHH", query)
        if questions != 1:
            return None
        labels, at = [], 12
        while query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode())
            at += 1 + query[at]
        qtype, _qclass = struct.unpack_from("!HH", query, at + 1)
        question = query[12:at + 5]
        name = ".".join(labels).lower()
        self.questions[name] += 1
        if name in self.silent or (qtype == AAAA and name in self.drop_aaaa):
            return None
        if name not in self.names:
            return struct.pack("!HHHHHH", ident, 0x8183, 1, 0, 0, 0) + question  # NXDOMAIN
        records = []
        for text in self.names[name]:
            address = ipaddress.ip_address(text)
            if (address.version == 4) == (qtype == A) and qtype in (A, AAAA):
                data = address.packed
                records.append(struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data)
        return struct.pack("!HHHHHH", ident, 0x8180, 1, len(records), 0, 0) + question + b"".join(records)
