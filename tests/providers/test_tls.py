"""HTTPS is verified: a server whose certificate no trusted authority signed gets no request,
over libcurl, the built-in client and WebSocket alike."""

import shutil

import pytest

from conftest import json_reply, tls_loopback_server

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
