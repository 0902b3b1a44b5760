"""The engine's own client resolves host names on its event loop (c-ares): names come from the
hosts file and the name servers the system's configuration names, as getaddrinfo gives them; a
name service that never answers delays no other host and holds nothing once its calls gave up;
and of a name's several addresses, one that drops connection attempts costs a short delay, not
the call's deadline. The name servers are a loopback DNS server the tests run."""

from __future__ import annotations

import asyncio
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantorel_engine as v
from vantorel_engine import _testing as testing

from conftest import json_reply, tls_loopback_server
from latency_server import LatencyServer
from name_server import NameServer
from test_concurrent_calls import one_call_graph, run_config
from test_keep_alive import HOW, call
from test_schema import FORMATS, conversation, provider

pytestmark = pytest.mark.timeout(120)

SILENT = "silent.test"  # the name server never answers for it


@pytest.fixture
def names():
    """The loopback name server, answering for the names a test gives it."""
    servers = []

    def start(table, silent=(), drop_aaaa=()):
        srv = NameServer(table, silent, drop_aaaa)
        servers.append(srv)
        testing.use_name_servers(srv.address)
        return srv

    yield start
    testing.use_name_servers("")
    for srv in servers:
        srv.close()


def hosts_file_name():
    """A name the hosts file gives a loopback address, other than localhost; None when none."""
    with open("/etc/hosts") as hosts:
        for line in hosts:
            fields = line.split("#")[0].split()
            if len(fields) > 1 and fields[0].startswith("127."):
                for name in fields[1:]:
                    if name != "localhost":
                        return name
    return None


DNS_NAMES = ("model.dns.test", "two.dns.test")


@pytest.fixture
def tls_server(tmp_path, monkeypatch):
    """An HTTPS loopback server whose certificate names localhost, a hosts-file name and the
    test's DNS names: plain http goes to loopback addresses only."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    srv, cert = tls_loopback_server(tmp_path, ("localhost", hosts_file_name() or "localhost", *DNS_NAMES))
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))
    yield srv
    srv.shutdown()
    srv.server_close()


def at(server, host):
    return server.url.replace("127.0.0.1", host)


@HOW
@pytest.mark.parametrize("source", ["localhost", "hosts-file", "dns", "dns-fully-qualified"])
def test_names_resolve_as_getaddrinfo_resolves_them(vt, tls_server, names, source, how):
    # A fully qualified name ends in the root's dot, which its certificate does not name.
    names({"model.dns.test": ["127.0.0.1"]})
    host = {"localhost": "localhost", "hosts-file": hosts_file_name(), "dns": "model.dns.test",
            "dns-fully-qualified": "model.dns.test."}[source]
    if host is None:
        pytest.skip("the hosts file names no loopback host but localhost")
    if not source.startswith("dns"):
        assert "127.0.0.1" in {a[4][0] for a in socket.getaddrinfo(host, 80, type=socket.SOCK_STREAM)}
    tls_server.reply(json_reply(FORMATS["openai"]["whole"]))
    model = provider(vt, tls_server, "openai", base_url_override=at(tls_server, host))
    assert call(how, lambda: model.complete(conversation(vt))).message.content == "Hi there"


def test_a_name_nobody_knows_fails_with_its_name(vt, tls_server, names):
    names({})
    model = provider(vt, tls_server, "openai", base_url_override=at(tls_server, "nobody.dns.test"))
    with pytest.raises(RuntimeError, match=r"request to https://nobody\.dns\.test:\d+/.* failed: Host not found"):
        model.complete(conversation(vt))


@HOW
def test_a_name_server_that_drops_aaaa_questions_still_answers_the_call(vt, tls_server, names, monkeypatch, how):
    # Waiting for the AAAA answer would cost the call its deadline.
    monkeypatch.setenv("RES_OPTIONS", "timeout:1 attempts:1")
    dns = names({"model.dns.test": ["127.0.0.1", "::1"]}, drop_aaaa=("model.dns.test",))
    tls_server.reply(json_reply(FORMATS["openai"]["whole"]))
    model = provider(vt, tls_server, "openai", base_url_override=at(tls_server, "model.dns.test"))
    params = conversation(vt)
    params.timeout_seconds = 3
    assert call(how, lambda: model.complete(params)).message.content == "Hi there"
    assert dns.questions["model.dns.test"] >= 2


def test_a_silent_name_server_is_given_up_on_as_resolv_conf_says(vt, names, monkeypatch):
    # The call's deadline is far off: only the resolver's options end the lookup, with the host's name.
    monkeypatch.setenv("RES_OPTIONS", "timeout:1 attempts:1")
    names({}, silent=(SILENT,))
    model = v.SchemaProvider("openai", api_key="k", base_url_override=f"https://{SILENT}:1", timeout_seconds=30)
    with pytest.raises(RuntimeError, match=rf"request to https://{SILENT}:1/.* failed: Host not found"):
        model.complete(conversation(vt))


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_a_silent_name_service_delays_no_other_host(names):
    """Eight calls to a host whose name service never answers end at their 1 s deadline; a
    healthy localhost provider answers meanwhile and after, on every path, and the abandoned
    lookups keep no socket."""
    dns = names({}, silent=(SILENT,))
    healthy = LatencyServer(latency=0.0)
    try:
        def engine(url, timeout):
            model = v.SchemaProvider("openai", api_key="k", base_url_override=url, allow_insecure_loopback=True,
                                     timeout_seconds=timeout)
            return v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=model, model="m"))

        # https: plain http goes to loopback addresses only, and the lookup comes first anyway.
        stalled = engine(f"https://{SILENT}:1", 1)
        fine = engine(healthy.url.replace("127.0.0.1", "localhost"), 5)
        fine.run(run_config("warm", None))

        async def together():
            slow = [stalled.run_async(run_config(f"slow{n}", None)) for n in range(8)]
            quick = [fine.run_async(run_config(f"q{n}", None)) for n in range(4)]
            return await asyncio.gather(*slow, *quick, return_exceptions=True)

        blocking = {}

        def on_a_thread():
            blocking["out"] = fine.run(run_config("thread", None))

        worker = threading.Thread(target=on_a_thread)
        worker.start()
        outcomes = asyncio.run(together())
        worker.join(30)
        assert all(isinstance(o, Exception) and "timed out" in str(o) for o in outcomes[:8]), outcomes[:8]
        assert [o.output["messages"][-1]["content"] for o in outcomes[8:]] == [f"re: q{n}" for n in range(4)]
        assert blocking["out"].output["messages"][-1]["content"] == "re: thread"
        assert fine.run(run_config("direct", None)).output["messages"][-1]["content"] == "re: direct"
        assert dns.questions[SILENT] >= 8

        async def stalled_only():
            return await asyncio.gather(*[stalled.run_async(run_config(f"again{n}", None)) for n in range(8)],
                                        return_exceptions=True)

        before = open_descriptors()
        assert all("timed out" in str(o) for o in asyncio.run(stalled_only()))
        assert open_descriptors() <= before
    finally:
        healthy.close()


def silent_listener(host, port):
    """A socket on host:port that drops connection attempts without a word: its accept queue is
    full, and nothing accepts."""
    listener = socket.socket()
    listener.bind((host, port))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect((host, port))
        except BlockingIOError:
            pass
        fillers.append(filler)
    return [listener, *fillers]


@HOW
@pytest.mark.parametrize("first", ["silent", "refusing"])
def test_a_dead_first_address_costs_a_short_delay_not_the_deadline(vt, tls_server, names, first, how):
    server = tls_server
    port = int(server.url.rsplit(":", 1)[1])
    held = silent_listener("127.0.0.2", port) if first == "silent" else []
    try:
        names({"two.dns.test": ["127.0.0.2", "127.0.0.1"]})
        server.reply(json_reply(FORMATS["openai"]["whole"]))
        model = provider(vt, server, "openai", base_url_override=at(server, "two.dns.test"))
        params = conversation(vt)
        params.timeout_seconds = 6
        assert call(how, lambda: model.complete(params)).message.content == "Hi there"
        assert len(server.requests) == 1
    finally:
        for s in held:
            s.close()


def test_a_lookup_cancelled_in_flight_ends_the_call(names):
    names({}, silent=(SILENT,))
    model = v.SchemaProvider("openai", api_key="k", base_url_override=f"https://{SILENT}:1", timeout_seconds=60)
    engine = v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=model, model="m"))
    token = v.CancelToken()
    threading.Timer(0.3, token.cancel).start()
    with pytest.raises(Exception, match="cancel"):
        engine.run(run_config("cancelled", token))


# The parent has lookups in flight (the silent name) when it forks; the child's lookups, on its
# own loop and channels, are answered, as are the parent's afterwards.
_FORK_SCRIPT = textwrap.dedent(
    """
    import asyncio, os, pathlib, sys, tempfile, threading, time
    sys.path.insert(0, sys.argv[1])
    import vantorel_engine as v
    from vantorel_engine import _testing as testing
    from conftest import json_reply, tls_loopback_server
    from name_server import NameServer
    from test_concurrent_calls import one_call_graph, run_config
    from test_schema import FORMATS

    dns = NameServer({"model.dns.test": ["127.0.0.1"]}, silent=("silent.test",))
    testing.use_name_servers(dns.address)
    srv, cert = tls_loopback_server(pathlib.Path(tempfile.mkdtemp()), ("model.dns.test",))
    os.environ["SSL_CERT_FILE"] = str(cert)

    def engine(url, timeout):
        model = v.SchemaProvider("openai", api_key="k", base_url_override=url, timeout_seconds=timeout)
        return v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=model, model="m"))

    named = engine(srv.url.replace("127.0.0.1", "model.dns.test"), 10)
    stalled = engine("https://silent.test:1", 3)

    # The server runs in this process: what the child's calls get is queued here, before the fork.
    srv.reply(*[json_reply(FORMATS["openai"]["whole"])] * 4)

    def answer():
        return named.run(run_config("q", None)).output["messages"][-1]["content"]

    assert answer() == "Hi there"
    async def stall():
        return await stalled.run_async(run_config("held", None))

    threading.Thread(target=asyncio.run, args=(stall(),), daemon=True).start()
    while not dns.questions["silent.test"]:
        time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        box = {}
        worker = threading.Thread(target=lambda: box.update(out=answer()))
        worker.start()
        worker.join(20)
        os._exit(0 if (answer(), box.get("out")) == ("Hi there", "Hi there") else 3)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert answer() == "Hi there"
    print("ok", flush=True)
    os._exit(0)
    """
)


def test_a_fork_child_looks_names_up_on_its_own():
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", _FORK_SCRIPT, here], capture_output=True, text=True, timeout=90)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[-2] == "ok", out.stdout


def udp_sockets():
    """This process's UDP sockets (the name lookups' and the test name server's)."""
    inodes = set()
    for table in ("/proc/self/net/udp", "/proc/self/net/udp6"):
        with open(table) as lines:
            inodes.update(line.split()[9] for line in list(lines)[1:])
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}")[8:-1] in inodes
        except OSError:
            pass  # closed as it was listed
    return count


def test_libcurl_calls_to_one_host_share_its_lookup_and_leave_nothing_behind(names):
    """Blocking calls through libcurl, from many threads at once, to a host whose name service
    never answers: they wait on one lookup, each ends at its own 1 s deadline with a lookup
    timeout, calls to a healthy host answer meanwhile, and the lookup holds no socket once its
    last caller has gone."""
    dns = names({}, silent=(SILENT,))
    healthy = LatencyServer(latency=0.0)
    try:
        def model(url, timeout):
            return v.SchemaProvider("openai", api_key="k", base_url_override=url, allow_insecure_loopback=True,
                                    prefer_libcurl=True, timeout_seconds=timeout, default_model="m")

        stalled, fine = model(f"https://{SILENT}:1", 1), model(healthy.url.replace("127.0.0.1", "localhost"), 10)
        params = v.CompletionParams(messages=[v.ChatMessage(role="user", content="hi")])
        outcomes = {}

        def one(key, chosen):
            try:
                outcomes[key] = chosen.complete(params).message.content
            except RuntimeError as error:
                outcomes[key] = str(error)

        def together(calls):
            threads = [threading.Thread(target=one, args=call) for call in calls]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)

        together([("warm", fine)])
        before = udp_sockets()
        together([(f"s{n}", stalled) for n in range(16)] + [(f"h{n}", fine) for n in range(4)])
        assert all(f"timed out after 1 s (timeout_seconds) while looking up {SILENT}" in outcomes[f"s{n}"]
                   for n in range(16)), outcomes
        assert [outcomes[f"h{n}"] for n in range(4)] == ["re: hi"] * 4
        assert dns.questions[SILENT] <= 4  # one lookup's questions (A, AAAA), not one per call
        together([("s-again", stalled)])
        assert "looking up" in outcomes["s-again"]
        for _ in range(100):  # the last caller's leaving reaches the event loop
            if udp_sockets() == before:
                break
            time.sleep(0.02)
        assert udp_sockets() == before  # the lookup's, gone with it
    finally:
        healthy.close()
