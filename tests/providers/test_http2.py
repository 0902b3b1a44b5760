"""Against a server that offers HTTP/2, refuses streams and rotates its connections with GOAWAY,
every libcurl call is answered and none is processed twice: calls one after another, blocking
and on the event loop, and many in flight at once."""

from __future__ import annotations

import asyncio
import shutil

import pytest

import vantorel_engine as v
from conftest import self_signed_certificate
from h2_server import H2Server
from test_concurrent_calls import one_call_graph, run_config
from test_keep_alive import HOW, call

pytestmark = pytest.mark.timeout(120)

SERVERS = {"refusing every 2nd stream": {"refuse_every": 2}, "rotating after 10 answers": {"rotate_after": 10}}


@pytest.fixture(params=list(SERVERS))
def h2_server(request, tmp_path, monkeypatch):
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    cert, key = self_signed_certificate(tmp_path)
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))
    srv = H2Server(cert, key, **SERVERS[request.param])
    yield srv
    srv.close()


def params(content):
    p = v.CompletionParams()
    p.messages = [v.ChatMessage(role="user", content=content)]
    return p


@HOW
def test_calls_one_after_another_are_each_answered_and_processed_once(h2_server, how):
    model = v.OpenAIProvider(api_key="k", base_url=h2_server.url, timeout_seconds=10)
    contents = [f"{how}-{n}" for n in range(30)]
    answers = [call(how, lambda c=c: model.complete(params(c))).message.content for c in contents]
    assert answers == [f"re: {c}" for c in contents]
    assert h2_server.processed == {c: 1 for c in contents}


def test_calls_in_flight_together_are_each_answered_and_processed_once(h2_server):
    model = v.SchemaProvider("openai", api_key="k", base_url_override=h2_server.url, prefer_libcurl=True,
                             timeout_seconds=30)
    engine = v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=model, model="m"))

    async def round_of(r):
        return await asyncio.gather(*[engine.run_async(run_config(f"r{r}-{n}", None)) for n in range(50)],
                                    return_exceptions=True)

    for r in range(4):
        outcomes = asyncio.run(round_of(r))
        failed = [o for o in outcomes if isinstance(o, BaseException)]
        assert not failed, (len(failed), failed[:3])
        assert [o.output["messages"][-1]["content"] for o in outcomes] == [f"re: r{r}-{n}" for n in range(50)]
    assert h2_server.processed == {f"r{r}-{n}": 1 for r in range(4) for n in range(50)}
