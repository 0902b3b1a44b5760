"""Proxy variables. A plain-http call goes only to a loopback server and carries the API key in
clear text: it never goes through a proxy, whichever variable names one, on either transport.
For https targets libcurl honours HTTPS_PROXY, ALL_PROXY and NO_PROXY (the request travels inside
TLS through a CONNECT tunnel), and the engine's own client connects directly."""

import shutil
import socket
import threading

import pytest

from conftest import RawServer, json_reply, tls_loopback_server
from test_keep_alive import call
from test_schema import FORMATS, KEY, conversation

TRANSPORTS = {
    "native": lambda vt, url: vt.SchemaProvider("openai", api_key=KEY, base_url_override=url,
                                                allow_insecure_loopback=True),
    "libcurl": lambda vt, url: vt.SchemaProvider("openai", api_key=KEY, base_url_override=url,
                                                 allow_insecure_loopback=True, prefer_libcurl=True),
    "openai": lambda vt, url: vt.OpenAIProvider(api_key=KEY, base_url=url, allow_insecure_loopback=True),
}


def recording_proxy():
    """A loopback HTTP proxy that records the head of every request it is sent in `heads`. CONNECT
    opens a tunnel to the named loopback port; any other request is refused with 502."""
    heads = []

    def serve(conn):
        conn.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            more = conn.recv(65536)
            if not more:
                return
            head += more
        heads.append(head.split(b"\r\n\r\n")[0].decode("latin-1"))
        method, target = head.split(b" ", 2)[:2]
        if method != b"CONNECT":
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with socket.create_connection(("127.0.0.1", int(target.rsplit(b":", 1)[1])), timeout=10) as upstream:
            conn.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
            pipe = threading.Thread(target=forward, args=(upstream, conn), daemon=True)
            pipe.start()
            forward(conn, upstream)
            pipe.join(10)

    proxy = RawServer(serve)
    proxy.heads = heads
    return proxy


def forward(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


@pytest.fixture
def proxy(monkeypatch):
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    p = recording_proxy()
    yield p
    p.close()


def answer():
    return json_reply(FORMATS["openai"]["whole"])


@pytest.mark.parametrize("transport", sorted(TRANSPORTS))
@pytest.mark.parametrize("variable", ["http_proxy", "ALL_PROXY", "HTTPS_PROXY"])
def test_plain_http_to_loopback_never_goes_through_a_proxy(vt, server, proxy, monkeypatch, transport, variable):
    monkeypatch.setenv(variable, proxy.url)
    server.reply(answer(), answer())
    model = TRANSPORTS[transport](vt, server.url)
    for how in ("event_loop", "blocking"):
        assert call(how, lambda: model.complete(conversation(vt))).message.content == "Hi there"
    assert proxy.heads == []
    assert len(server.requests) == 2


@pytest.fixture
def tls_server(tmp_path, monkeypatch):
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    srv, cert = tls_loopback_server(tmp_path)
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))
    yield srv
    srv.shutdown()
    srv.server_close()


# Transport, NO_PROXY -> whether the call goes through the proxy.
HTTPS_CASES = {
    "libcurl": ("libcurl", None, True),
    "openai": ("openai", None, True),
    "libcurl-no-proxy": ("libcurl", "127.0.0.1", False),
    "native": ("native", None, False),
}


@pytest.mark.parametrize("case", sorted(HTTPS_CASES))
def test_https_proxy_for_https_targets(vt, tls_server, proxy, monkeypatch, case):
    transport, no_proxy, tunnelled = HTTPS_CASES[case]
    monkeypatch.setenv("HTTPS_PROXY", proxy.url)
    if no_proxy:
        monkeypatch.setenv("NO_PROXY", no_proxy)
    tls_server.reply(answer())
    assert TRANSPORTS[transport](vt, tls_server.url).complete(conversation(vt)).message.content == "Hi there"
    port = tls_server.url.rsplit(":", 1)[1]
    assert [head.split("\r\n")[0] for head in proxy.heads] == (
        [f"CONNECT 127.0.0.1:{port} HTTP/1.1"] if tunnelled else [])
    assert KEY not in "".join(proxy.heads)  # the key travels inside TLS, never in the tunnel's request
    assert len(tls_server.requests) == 1
