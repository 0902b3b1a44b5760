"""HTTPS is verified: a server whose certificate no trusted authority signed gets no request,
over libcurl, the built-in client and WebSocket alike."""

import shutil
import ssl
import subprocess
import threading

import pytest

from conftest import LoopbackServer, json_reply

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")


@pytest.fixture
def tls_server(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    srv = LoopbackServer()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    srv.socket = context.wrap_socket(srv.socket, server_side=True)
    srv.url = srv.url.replace("http://", "https://")
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    yield srv
    srv.shutdown()
    srv.server_close()


@pytest.mark.parametrize("make", [
    lambda vt, url: vt.OpenAIProvider(api_key="k", base_url=url),
    lambda vt, url: vt.SchemaProvider("openai", api_key="k", base_url_override=url),
    lambda vt, url: vt.SchemaProvider("openai", api_key="k", base_url_override=url, prefer_libcurl=True),
    lambda vt, url: vt.SchemaProvider("openai-responses", api_key="k", base_url_override=url, use_websocket=True),
], ids=["openai", "native", "libcurl", "websocket"])
def test_untrusted_certificate_is_refused(vt, tls_server, make):
    tls_server.reply(json_reply({}))
    params = vt.CompletionParams(messages=[vt.ChatMessage(role="user", content="hi")])
    with pytest.raises(RuntimeError, match=r"(?i)certificate|verif|handshake"):
        make(vt, tls_server.url).complete(params)
    assert tls_server.requests == []
