"""OpenAIProvider against a loopback chat-completions server."""

import threading

import pytest

from conftest import json_reply, raw_reply, slow_reply, sse_body, sse_reply

KEY = "sk-test-secret-4242"


def provider(vt, server, **kw):
    kw.setdefault("allow_insecure_loopback", True)
    return vt.OpenAIProvider(api_key=KEY, base_url=server.url, **kw)


def params(vt, text="hi", **kw):
    return vt.CompletionParams(messages=[vt.ChatMessage(role="user", content=text)], **kw)


COMPLETION = {
    "choices": [
        {
            "message": {
                "role": "assistant",
                "content": "Looking it up",
                "tool_calls": [
                    {"id": "call_9", "type": "function",
                     "function": {"name": "weather", "arguments": '{"city":"Oslo"}'}}
                ],
            },
            "finish_reason": "tool_calls",
        }
    ],
    "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18},
}


def test_completion_maps_request_and_answer(vt, server):
    server.reply(json_reply(COMPLETION))
    tool = vt.ChatTool(name="weather", description="look up", parameters={"type": "object"})
    p = params(vt, tools=[tool], max_tokens=64)
    result = provider(vt, server, default_model="m-default").complete(p)

    assert result.message.content == "Looking it up"
    assert [(c.id, c.name, c.arguments) for c in result.message.tool_calls] == [
        ("call_9", "weather", '{"city":"Oslo"}')
    ]
    assert result.stop_reason == "tool_calls"
    assert (result.usage.prompt_tokens, result.usage.completion_tokens, result.usage.total_tokens) == (11, 7, 18)

    (request,) = server.requests
    assert request.path == "/v1/chat/completions"
    assert request.headers["authorization"] == f"Bearer {KEY}"
    body = request.json
    assert body["model"] == "m-default"
    assert body["messages"] == [{"role": "user", "content": "hi"}]
    assert body["tools"][0]["function"] == {"name": "weather", "description": "look up",
                                            "parameters": {"type": "object"}}
    assert "temperature" not in body and body["max_tokens"] == 64
    assert "stream" not in body and "provider" not in body


@pytest.mark.parametrize("suffix,path", [
    ("", "/v1/chat/completions"),
    ("/", "/v1/chat/completions"),
    ("/v1", "/v1/chat/completions"),
    ("/openai/v1/", "/openai/v1/chat/completions"),
])
def test_base_url_joins_the_service_path(vt, server, suffix, path):
    server.reply(json_reply(COMPLETION))
    vt.OpenAIProvider(base_url=server.url + suffix, allow_insecure_loopback=True).complete(params(vt))
    assert server.requests[0].path == path


@pytest.mark.parametrize("routing,expected", [
    ({"order": ["a", "b"], "allow_fallbacks": False}, {"order": ["a", "b"], "allow_fallbacks": False}),
    ("fast", "fast"),
    (None, "absent"),
])
def test_provider_routing_is_sent_as_given(vt, server, routing, expected):
    server.reply(json_reply(COMPLETION))
    provider(vt, server, provider_routing=routing).complete(params(vt, model="m2"))
    body = server.requests[0].json
    assert body.get("provider", "absent") == expected
    assert body["model"] == "m2"


def test_stream_hands_each_delta_over_as_it_arrives(vt, server):
    first_seen = threading.Event()
    rest = [
        {"choices": [{"delta": {"content": " world"}}]},
        {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "c1",
                                                "function": {"name": "f", "arguments": '{"a"'}}]}}]},
        {"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"arguments": ":1}"}}]}}]},
        {"choices": [{"delta": {}, "finish_reason": "tool_calls"}]},
        {"choices": [], "usage": {"prompt_tokens": 2, "completion_tokens": 3, "total_tokens": 5}},
        "[DONE]",
    ]
    waited = []

    def reply(handler, request):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(sse_body([{"choices": [{"delta": {"role": "assistant", "content": "Hello"}}]}]))
        handler.wfile.flush()
        # The rest is sent only once the client has handed the first delta on.
        waited.append(first_seen.wait(30))
        handler.wfile.write(sse_body(rest))
        handler.close_connection = True

    server.reply(reply)
    chunks = []

    def on_chunk(text):
        chunks.append(text)
        first_seen.set()

    result = provider(vt, server).complete_stream(params(vt), on_chunk)
    assert waited == [True]
    assert chunks == ["Hello", " world"]
    assert result.message.content == "Hello world"
    assert [(c.id, c.name, c.arguments) for c in result.message.tool_calls] == [("c1", "f", '{"a":1}')]
    assert result.stop_reason == "tool_calls" and result.usage.total_tokens == 5
    body = server.requests[0].json
    assert body["stream"] is True and body["stream_options"] == {"include_usage": True}
    assert server.requests[0].headers["accept"] == "text/event-stream"


FINISH = [{"choices": [{"delta": {"content": "x"}, "finish_reason": "stop"}]}, "[DONE]"]


@pytest.mark.parametrize("reply,kwargs,stream,match", [
    (json_reply({"error": {"message": "boom"}}, 500), {}, False, r"HTTP 500 Internal Server Error .*boom"),
    (json_reply({"error": {"message": "bad key"}}, 401), {}, True, r"HTTP 401 .*bad key"),
    (json_reply({"error": {"message": "slow down"}}, 429), {}, False, r"HTTP 429"),
    (json_reply(b"<html>oops</html>"), {}, False, r"malformed response .*HTTP 200.*not valid JSON"),
    (json_reply({"choices": []}), {}, False, r"malformed response .*no choices"),
    (sse_reply([{"choices": [{"delta": {"content": "cut"}}]}]), {}, True, r"ended before the response was complete"),
    (sse_reply(["{broken"]), {}, True, r"malformed response .*invalid JSON"),
    (raw_reply(b"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"choi"), {}, False, r"failed"),
    (raw_reply(b"garbage\r\n\r\n"), {}, False, r"failed"),
    (json_reply({"choices": [{"message": {"content": "y" * 500}}]}), {"max_stream_response_bytes": 100}, False,
     r"max_stream_response_bytes \(100 bytes\)"),
    (sse_reply(FINISH, chunked=False), {"max_stream_response_bytes": 40}, True, r"max_stream_response_bytes"),
    (sse_reply([{"choices": [{"delta": {"content": "z" * 200}}]}] + FINISH), {"max_stream_line_bytes": 100}, True,
     r"max_stream_line_bytes \(100 bytes\)"),
])
def test_failures_raise_clear_errors(vt, server, reply, kwargs, stream, match):
    server.reply(reply)
    p = provider(vt, server, **kwargs)
    with pytest.raises(RuntimeError, match=match) as info:
        if stream:
            p.complete_stream(params(vt), lambda _t: None)
        else:
            p.complete(params(vt))
    assert KEY not in str(info.value)


def test_api_key_echoed_by_the_server_is_redacted(vt, server):
    server.reply(json_reply({"error": {"message": f"invalid key {KEY}"}}, 401))
    p = provider(vt, server)
    with pytest.raises(RuntimeError, match=r"invalid key \[redacted\]") as info:
        p.complete(params(vt))
    assert KEY not in str(info.value)
    assert KEY not in repr(p)


def test_timeout_ends_a_slow_request(vt, server):
    server.reply(slow_reply(10))
    with pytest.raises(RuntimeError, match=r"timed out after 1 s"):
        provider(vt, server, timeout_seconds=1).complete(params(vt))


def test_per_call_timeout_overrides_the_provider_default(vt, server):
    server.reply(slow_reply(10))
    with pytest.raises(RuntimeError, match=r"timed out after 1 s"):
        provider(vt, server, timeout_seconds=60).complete(params(vt, timeout_seconds=1))


@pytest.mark.parametrize("base_url,allow,match", [
    (None, False, r"allow_insecure_loopback=True"),
    ("http://example.com", True, r"plain HTTP is allowed only to a loopback host|plain http is allowed only"),
    ("ftp://127.0.0.1:1", True, r"unsupported URL scheme"),
])
def test_plain_http_only_to_loopback_when_allowed(vt, server, base_url, allow, match):
    p = vt.OpenAIProvider(api_key=KEY, base_url=base_url or server.url, allow_insecure_loopback=allow)
    with pytest.raises(RuntimeError, match=match):
        p.complete(params(vt))
    assert server.requests == []


def test_https_verifies_the_certificate(vt, server):
    # The loopback server speaks no TLS at all; what matters is that nothing is sent in clear.
    p = vt.OpenAIProvider(api_key=KEY, base_url=server.url.replace("http://", "https://"))
    with pytest.raises(RuntimeError, match=r"failed") as info:
        p.complete(params(vt))
    assert KEY not in str(info.value)


def test_connections_are_reused_across_calls(vt, server):
    ports = set()

    def reply(handler, request):
        ports.add(handler.client_address[1])
        json_reply(COMPLETION)(handler, request)

    server.reply(*[reply] * 5)
    p = provider(vt, server)
    for _ in range(5):
        assert p.complete(params(vt)).message.content == "Looking it up"
    assert len(ports) == 1


@pytest.mark.timeout(60)
def test_one_provider_serves_many_threads_at_once(vt, server):
    from concurrent.futures import ThreadPoolExecutor

    server.reply(*[json_reply(COMPLETION)] * 40)
    p = provider(vt, server)
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda i: p.complete(params(vt, f"q{i}")).message.content, range(40)))
    assert answers == ["Looking it up"] * 40
    assert sorted(r.json["messages"][0]["content"] for r in server.requests) == sorted(f"q{i}" for i in range(40))


class TestConstruction:
    def test_defaults_are_valid(self, vt):
        from vantorel_engine.llm import OpenAIProvider

        assert OpenAIProvider is vt.OpenAIProvider  # the name the Provider docstring points to
        p = vt.OpenAIProvider()
        assert isinstance(p, vt.Provider)
        assert p.get_name() == "openai"

    @pytest.mark.parametrize("kwargs", [
        {"max_stream_line_bytes": -1},
        {"timeout_seconds": 2**31},
        {"timeout_seconds": "60"},
        {"no_such_keyword": 1},
    ])
    def test_out_of_range_or_wrong_type_is_a_type_error(self, vt, kwargs):
        with pytest.raises(TypeError):
            vt.OpenAIProvider(**kwargs)

    def test_limits_beyond_32_bits_are_kept_whole(self, vt, server):
        # 2**40 cut to 32 bits is 0, a limit every answer would exceed.
        server.reply(json_reply(COMPLETION), sse_reply(FINISH))
        p = provider(vt, server, max_stream_response_bytes=2**40, max_stream_line_bytes=2**40)
        assert p.complete(params(vt)).message.content == "Looking it up"
        assert p.complete_stream(params(vt), lambda _t: None).message.content == "x"

    def test_keywords_also_go_by_position(self, vt, server):
        server.reply(json_reply(COMPLETION))
        p = vt.OpenAIProvider(KEY, server.url, "pos-model", 30, {"x": 1}, True)
        p.complete(params(vt))
        assert server.requests[0].json["model"] == "pos-model"
        assert server.requests[0].json["provider"] == {"x": 1}
