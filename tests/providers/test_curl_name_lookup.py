"""Name lookups as the system's configuration files set them up, for libcurl's calls and the
engine's own client. A libcurl call ends at its deadline, its cancel and Ctrl-C while its lookup
still hangs, the shared event loop serves other calls meanwhile, and nothing of the lookups is
left once the name server answers; a name server that never answers costs its own calls only,
also under the usual limit of 1,024 descriptors; a hosts file that names a host for both
address families gives both, as getaddrinfo does; an address family answered late, or lost once,
joins the connection attempts, and a lookup that missed it is not kept; an internationalised name
is looked up in its ASCII form, and names under localhost are loopback without a name server.

The system's files are read at /etc and the name servers asked at port 53, so the calls run in a
child with a user, mount and network namespace of its own: the test's files mounted over the
system's, and on the child's own loopback the test's name server."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

_SCRIPT = textwrap.dedent(
    r"""
    import fcntl, os, signal, socket, struct, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import vantorel_engine as v
    from latency_server import LatencyServer
    from test_concurrent_calls import one_call_graph, run_config

    signal.signal(signal.SIGINT, signal.default_int_handler)

    # A new network namespace starts with its loopback down.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flags = struct.unpack("16sH", fcntl.ioctl(probe, 0x8913, struct.pack("16sH", b"lo", 0)))[1]
    fcntl.ioctl(probe, 0x8914, struct.pack("16sH", b"lo", flags | 1))

    class HoldingNameServer:
        # Holds every question; answers them all NXDOMAIN once released, and later ones at once.
        def __init__(self):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", 53))
            self.held, self.lock, self.released = [], threading.Lock(), False
            threading.Thread(target=self.serve, daemon=True).start()

        def serve(self):
            while True:
                query, peer = self.sock.recvfrom(4096)
                with self.lock:
                    if not self.released:
                        self.held.append((query, peer))
                        continue
                self.refuse(query, peer)

        def refuse(self, query, peer):
            ident = struct.unpack_from("!H", query)[0]
            self.sock.sendto(struct.pack("!HHHHHH", ident, 0x8183, 1, 0, 0, 0) + query[12:], peer)

        def questions(self):
            with self.lock:
                return len(self.held)

        def release(self):
            with self.lock:
                self.released = True
                held, self.held = self.held, []
            for query, peer in held:
                self.refuse(query, peer)

    dns = HoldingNameServer()
    healthy = LatencyServer(latency=0.0)

    def provider(url, timeout, libcurl=True):
        return v.SchemaProvider("openai", api_key="k", base_url_override=url, allow_insecure_loopback=True,
                                prefer_libcurl=libcurl, timeout_seconds=timeout, default_model="m")

    def params():
        p = v.CompletionParams()
        p.messages = [v.ChatMessage(role="user", content="hi")]
        return p

    def counts():
        return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

    def on_a_thread(fn):
        box = {}
        def run():
            try:
                fn()
            except Exception as error:
                box["error"] = error
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        return box.get("error")

    hung = "https://held.test:1"
    # Warm up both transports and the shared loop, so that what is left over later is the lookups'.
    answering = [provider(healthy.url, 10, libcurl) for libcurl in (False, True)]
    for model in answering:
        assert model.complete(params()).message.content == "re: hi"
    before = counts()

    outcomes = {}
    try:
        provider(hung, 1).complete(params())
    except RuntimeError as error:
        outcomes["deadline, event loop"] = str(error)
    outcomes["deadline, blocking"] = str(on_a_thread(lambda: provider(hung, 1).complete(params())))

    engine = v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=provider(hung, 60), model="m"))
    token = v.CancelToken()
    threading.Timer(0.3, token.cancel).start()
    try:
        engine.run(run_config("cancelled", token))
    except Exception as error:
        outcomes["cancel"] = str(error)
    del engine  # its provider's connection cache holds descriptors of its own

    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        provider(hung, 60).complete(params())
    except KeyboardInterrupt:
        outcomes["ctrl-c"] = "interrupted"

    # Every call above ended with its lookup still unanswered, and the loop is not waiting on one.
    lookups = dns.questions()
    for model in answering:
        assert model.complete(params()).message.content == "re: hi"
    print("held", lookups, flush=True)
    for case, outcome in outcomes.items():
        print(case, "|", outcome, flush=True)

    dns.release()
    for _ in range(300):
        if all(now <= then for now, then in zip(counts(), before)):
            break
        time.sleep(0.05)
    print("left over", [max(0, now - then) for now, then in zip(counts(), before)], flush=True)
    os._exit(0)
    """
)


def test_libcurl_calls_end_while_their_lookup_hangs(tmp_path):
    resolv = tmp_path / "resolv.conf"
    # Long enough that a call waiting for getaddrinfo would outlast the child's limit.
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    here = os.path.dirname(os.path.abspath(__file__))
    isolated = ["unshare", "--map-root-user", "--mount", "--net", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(resolv)]
    if subprocess.run([*isolated, "true"], capture_output=True).returncode:
        pytest.skip("needs user, mount and network namespaces and an /etc/resolv.conf to mount over")
    out = subprocess.run([*isolated, sys.executable, "-c", _SCRIPT, here], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = dict(line.split(" | ", 1) if " | " in line else line.rsplit(" ", 1)
                 for line in out.stdout.strip().splitlines() if not line.startswith("left over"))
    assert int(lines["held"]) >= 4, out.stdout
    assert "timed out after 1 s" in lines["deadline, event loop"], out.stdout
    assert "timed out after 1 s" in lines["deadline, blocking"], out.stdout
    assert "cancel" in lines["cancel"], out.stdout
    assert lines["ctrl-c"] == "interrupted", out.stdout
    assert "left over [0, 0]" in out.stdout, out.stdout  # threads, descriptors


def run_isolated(tmp_path, script, files):
    """`script` run in namespaces of its own, with `files` ({system path: text}) mounted over the
    system's and its loopback up; its standard output. (sh names the first mounted file $0.)"""
    mounts, args = [], []
    for n, (target, text) in enumerate(files.items()):
        source = tmp_path / f"mounted-{n}"
        source.write_text(text)
        mounts.append(f'mount --bind "${n}" {target}')
        args.append(str(source))
    isolated = ["unshare", "--map-root-user", "--mount", "--net", "sh", "-c",
                " && ".join(mounts) + ' && shift %d && exec "$@"' % (len(files) - 1), *args]
    if subprocess.run([*isolated, "true"], capture_output=True).returncode:
        pytest.skip("needs user, mount and network namespaces and system files to mount over")
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([*isolated, sys.executable, "-c", _LOOPBACK_UP + textwrap.dedent(script), here],
                         capture_output=True, text=True, timeout=100)
    assert out.returncode == 0, out.stderr
    return out.stdout


_LOOPBACK_UP = textwrap.dedent(
    r"""
    import fcntl, socket, struct, sys
    sys.path.insert(0, sys.argv[1])
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flags = struct.unpack("16sH", fcntl.ioctl(probe, 0x8913, struct.pack("16sH", b"lo", 0)))[1]
    fcntl.ioctl(probe, 0x8914, struct.pack("16sH", b"lo", flags | 1))
    """
)

_DEAD_NAME_SERVER = r"""
import asyncio, resource, threading, time
import vantorel_engine as v
from latency_server import LatencyServer
from test_concurrent_calls import one_call_graph, run_config

resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
dead_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dead_server.bind(("127.0.0.1", 53))  # reads every question, answers none
healthy = LatencyServer(latency=0.0)

def engine(url, timeout):
    model = v.SchemaProvider("openai", api_key="k", base_url_override=url, allow_insecure_loopback=True,
                             prefer_libcurl=True, timeout_seconds=timeout, default_model="m")
    return v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=model, model="m"))

dead, alive = engine("https://dead.test:1", 1), engine(healthy.url, 30)

async def main():
    stuck = [asyncio.ensure_future(dead.run_async(run_config(f"d{n}", None))) for n in range(1000)]
    await asyncio.sleep(0.3)  # the lookups are under way
    answered = await asyncio.gather(*[alive.run_async(run_config(f"a{n}", None)) for n in range(20)],
                                    return_exceptions=True)
    return await asyncio.gather(*stuck, return_exceptions=True), answered

stuck, answered = asyncio.run(main())
print("healthy answered", sum(not isinstance(o, BaseException) for o in answered), flush=True)
for o in answered:
    if isinstance(o, BaseException):
        print("healthy failed |", o, flush=True)
kinds = {}
for o in stuck:
    text = str(o) if isinstance(o, BaseException) else "answered"
    key = "lookup timeout" if "timed out after 1 s" in text and "looking up dead.test" in text else text
    kinds[key] = kinds.get(key, 0) + 1
for kind, count in kinds.items():
    print("dead |", count, "|", kind, flush=True)
"""


def test_a_dead_name_server_costs_its_own_calls_only(tmp_path):
    """A thousand calls through libcurl to a host whose name server never answers, with a 1 s
    deadline, under the usual limit of 1,024 descriptors: each ends with a lookup timeout, and
    calls to a healthy server made meanwhile are all answered."""
    out = run_isolated(tmp_path, _DEAD_NAME_SERVER,
                       {"/etc/resolv.conf": "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"})
    assert "healthy answered 20" in out, out
    assert "dead | 1000 | lookup timeout" in out, out


_DUAL_HOSTS = r"""
import http.server, json, os, ssl, threading
from pathlib import Path
import vantorel_engine as v
from conftest import self_signed_certificate
from test_schema import FORMATS

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        body = json.dumps(FORMATS["openai"]["whole"]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

try:
    server = Server(("::1", 0), Handler)
except OSError:
    print("no IPv6 loopback")
    sys.exit(0)
cert, key = self_signed_certificate(Path(os.environ["WORK"]), ("dual6.test",))
os.environ["SSL_CERT_FILE"] = str(cert)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
params = v.CompletionParams(messages=[v.ChatMessage(role="user", content="hi")])
for transport, libcurl in (("native", False), ("libcurl", True)):
    model = v.SchemaProvider("openai", api_key="k", base_url_override=f"https://dual6.test:{server.server_address[1]}",
                             prefer_libcurl=libcurl, timeout_seconds=10, default_model="m")
    try:
        print(transport, "|", model.complete(params).message.content, flush=True)
    except Exception as error:
        print(transport, "|", error, flush=True)
"""


def test_a_name_the_hosts_file_lists_for_both_families_reaches_either(tmp_path, monkeypatch):
    # The server listens on the IPv6 address only; the file names the IPv4 one first.
    monkeypatch.setenv("WORK", str(tmp_path))
    out = run_isolated(tmp_path, _DUAL_HOSTS, {"/etc/hosts": "127.0.0.1 localhost\n127.0.0.2 dual6.test\n"
                                                             "::1 dual6.test\n"})
    if "no IPv6 loopback" in out:
        pytest.skip("no IPv6 loopback address")
    assert "native | Hi there" in out and "libcurl | Hi there" in out, out


# A name server on the child's loopback whose A and AAAA answers come at once, late (0.2 s), or
# lost once (the resolver asks again after its 1 s timeout); a TLS server on 127.0.0.1 and ::1 at
# one port, and a listener on 127.0.0.2 there that drops connection attempts. The namespace has
# no route beyond loopback: 192.0.2.1 and 2001:db8::1 are unreachable at once.
_FAMILIES = r"""
import http.server, json, os, ssl, struct, threading, time
from collections import Counter
from pathlib import Path
import vantorel_engine as v
from conftest import self_signed_certificate
from test_schema import FORMATS

CASES = json.loads(os.environ["CASES"])  # name -> {"A": [addresses, how], "AAAA": [...]}

class NameServer:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.questions = Counter()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            query, peer = self.sock.recvfrom(4096)
            labels, at = [], 12
            while query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode())
                at += 1 + query[at]
            qtype = struct.unpack_from("!H", query, at + 1)[0]
            name, kind = ".".join(labels).lower(), {1: "A", 28: "AAAA"}.get(qtype)
            self.questions[name, kind] += 1
            addresses, how = CASES.get(name, {}).get(kind, [[], "now"])
            if how == "lost" and self.questions[name, kind] == 1:
                continue
            reply = self.reply(query, at, qtype, addresses, name in CASES)
            if how == "late":
                threading.Timer(0.2, self.sock.sendto, (reply, peer)).start()
            else:
                self.sock.sendto(reply, peer)

    def reply(self, query, at, qtype, addresses, known):
        ident = struct.unpack_from("!H", query)[0]
        records = b"".join(struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data
                           for data in (socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a)
                                        for a in addresses))
        flags = 0x8180 if known else 0x8183
        return struct.pack("!HHHHHH", ident, flags, 1, len(addresses), 0, 0) + query[12:at + 5] + records

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        body = json.dumps(FORMATS["openai"]["whole"]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

class Server4(http.server.ThreadingHTTPServer):
    daemon_threads = True

class Server6(Server4):
    address_family = socket.AF_INET6

dns = NameServer()
work = Path(os.environ["WORK"])
cert, key = self_signed_certificate(work, [n.encode("idna").decode().rstrip(".").lower()
                                           for n in json.loads(os.environ["HOSTS"])])
os.environ["SSL_CERT_FILE"] = str(cert)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
four = Server4(("127.0.0.1", 0), Handler)
port = four.server_address[1]
servers = [four]
try:
    servers.append(Server6(("::1", port), Handler))
except OSError:
    print("no IPv6 loopback")
    sys.exit(0)
for server in servers:
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
# Drops connection attempts: its accept queue is full, and nothing accepts.
black_hole = socket.socket()
black_hole.bind(("127.0.0.2", port))
black_hole.listen(0)
fillers = []
for _ in range(4):
    filler = socket.socket()
    filler.setblocking(False)
    try:
        filler.connect(("127.0.0.2", port))
    except BlockingIOError:
        pass
    fillers.append(filler)

params = v.CompletionParams(messages=[v.ChatMessage(role="user", content="hi")])
for host in json.loads(os.environ["HOSTS"]):
    for transport, libcurl in (("native", False), ("libcurl", True)):
        model = v.SchemaProvider("openai", api_key="k", base_url_override=f"https://{host}:{port}",
                                 prefer_libcurl=libcurl, timeout_seconds=8, default_model="m")
        # The second call finds what the first one's lookup left, if anything.
        for turn in ("first", "second"):
            try:
                outcome = model.complete(params).message.content
            except Exception as error:
                outcome = str(error)
            print(host, "|", transport, "|", turn, "|", outcome, flush=True)
asked = sorted(f"{name} {kind}" for (name, kind) in dns.questions if "localhost" in name)
print("asked about localhost |", asked, flush=True)
"""

_LATE = ["127.0.0.1"], "late"
_LOST = ["127.0.0.1"], "lost"
_LATE6 = ["::1"], "late"
_LOST6 = ["::1"], "lost"
_UNREACHABLE6 = ["2001:db8::1"], "now"
_UNREACHABLE = ["192.0.2.1"], "now"
_SILENT = ["127.0.0.2"], "now"

# Each name's A and AAAA answers. Every case ends with the call answered, twice, on both
# transports: the family that comes late joins the connection attempts, and a lookup that
# missed a family is not kept as if it were whole.
LOOKUP_CASES = {
    "late-a.test": {"A": _LATE, "AAAA": _UNREACHABLE6},
    "lost-a.test": {"A": _LOST, "AAAA": _UNREACHABLE6},
    "late-aaaa.test": {"A": _UNREACHABLE, "AAAA": _LATE6},
    "lost-aaaa.test": {"A": _UNREACHABLE, "AAAA": _LOST6},
    "black-hole-a.test": {"A": _SILENT, "AAAA": _LATE6},
    "xn--bcher-kva.test": {"A": (["127.0.0.1"], "now"), "AAAA": ([], "now")},
}
# As written in the URL: an internationalised name goes to the name server in its ASCII form,
# and names under localhost never go to it.
HOSTS = [*(name for name in LOOKUP_CASES if not name.startswith("xn--")), "bücher.test", "app.localhost",
         "API.Localhost."]


def test_late_and_lost_families_idn_and_localhost_names_reach_the_server(tmp_path, monkeypatch):
    monkeypatch.setenv("WORK", str(tmp_path))
    monkeypatch.setenv("CASES", json.dumps(LOOKUP_CASES))
    monkeypatch.setenv("HOSTS", json.dumps(HOSTS))
    out = run_isolated(tmp_path, _FAMILIES, {"/etc/resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n",
                                             "/etc/hosts": "127.0.0.1 localhost\n"})
    if "no IPv6 loopback" in out:
        pytest.skip("no IPv6 loopback address")
    outcomes = [line for line in out.splitlines() if line.count(" | ") == 3]
    assert len(outcomes) == len(HOSTS) * 4, out
    failed = [line for line in outcomes if not line.endswith("| Hi there")]
    assert not failed, out
    assert "asked about localhost | []" in out, out
