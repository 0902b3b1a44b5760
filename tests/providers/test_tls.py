"""HTTPS is verified: a server whose certificate no trusted authority signed gets no request,
over libcurl, the built-in client and WebSocket alike. Both HTTP transports read one trust
configuration, OpenSSL's variables SSL_CERT_FILE and SSL_CERT_DIR: naming a local authority in
either lets every provider reach a server it signed."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import json_reply, tls_loopback_server
from test_schema import FORMATS

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")


@pytest.fixture
def tls_server(tmp_path):
    srv, _ = tls_loopback_server(tmp_path)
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


# TLS libraries may read the variables once, when first used: each configuration gets a process
# of its own.
CALL_EVERY_TRANSPORT = """
import sys
import vantorel_engine._vantorel as vt

url = sys.argv[1]
providers = {
    "native": vt.SchemaProvider("openai", api_key="k", base_url_override=url),
    "libcurl": vt.SchemaProvider("openai", api_key="k", base_url_override=url, prefer_libcurl=True),
    "openai": vt.OpenAIProvider(api_key="k", base_url=url),
}
params = vt.CompletionParams(messages=[vt.ChatMessage(role="user", content="hi")])
for name, model in providers.items():
    try:
        print(name, model.complete(params).message.content)
    except RuntimeError as error:
        print(name, error)
"""


def hashed_folder(folder, cert):
    """`folder` holding `cert` under its subject hash, as OpenSSL looks certificates up."""
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(cert)], check=True,
                            capture_output=True, text=True).stdout.strip()
    folder.mkdir()
    shutil.copy(cert, folder / f"{digest}.0")
    return folder


@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_one_trust_configuration_for_every_transport(tmp_path, variable):
    srv, cert = tls_loopback_server(tmp_path)
    try:
        for _ in range(3):
            srv.reply(json_reply(FORMATS["openai"]["whole"]))
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        env[variable] = str(cert if variable == "SSL_CERT_FILE" else hashed_folder(tmp_path / "trusted", cert))
        child = subprocess.run([sys.executable, "-c", CALL_EVERY_TRANSPORT, srv.url], env=env, capture_output=True,
                               text=True, timeout=120)
        assert child.returncode == 0, child.stderr
        assert child.stdout.splitlines() == ["native Hi there", "libcurl Hi there", "openai Hi there"]
        assert len(srv.requests) == 3
    finally:
        srv.shutdown()
        srv.server_close()
