"""SchemaProvider: each built-in wire format, custom schema files, the overrides, both HTTP
clients and the WebSocket transport, against loopback servers speaking each format."""

import gc
import json
import re
import struct
import weakref

import pytest

from conftest import json_reply, server_frame, sse_reply, websocket_reply

KEY = "key-for-schema-tests"


def provider(vt, server, schema, **kw):
    kw.setdefault("allow_insecure_loopback", True)
    kw.setdefault("base_url_override", server.url)
    return vt.SchemaProvider(schema, api_key=KEY, default_model="m1", **kw)


def conversation(vt):
    call = vt.ChatMessage(role="assistant", content="",
                          tool_calls=[vt.ToolCall(id="t1", name="weather", arguments='{"city":"Oslo"}')])
    return vt.CompletionParams(
        messages=[
            vt.ChatMessage(role="system", content="be brief"),
            vt.ChatMessage(role="user", content="weather?"),
            call,
            vt.ChatMessage(role="tool", content="sunny", tool_call_id="t1", tool_name="weather"),
        ],
        tools=[vt.ChatTool(name="weather", description="look up", parameters={"type": "object"})],
    )


# Per format: the request path, the auth header, a whole answer, and the same answer streamed.
# Every answer says "Hi there", asks for tool f({"a":1}) and used 3 + 4 tokens.
FORMATS = {
    "openai": dict(
        path="/v1/chat/completions", stream_path="/v1/chat/completions", auth=("authorization", f"Bearer {KEY}"),
        whole={"choices": [{"message": {"role": "assistant", "content": "Hi there", "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "f", "arguments": '{"a":1}'}}]},
            "finish_reason": "tool_calls"}], "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}},
        events=[{"choices": [{"delta": {"content": "Hi"}}]},
                {"choices": [{"delta": {"content": " there", "tool_calls": [
                    {"index": 0, "id": "c1", "function": {"name": "f", "arguments": '{"a":1}'}}]}}]},
                {"choices": [{"delta": {}, "finish_reason": "tool_calls"}],
                 "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}},
                "[DONE]"],
    ),
    "openai-responses": dict(
        path="/v1/responses", stream_path="/v1/responses", auth=("authorization", f"Bearer {KEY}"),
        whole={"status": "completed", "output": [
            {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Hi there"}]},
            {"type": "function_call", "call_id": "c1", "name": "f", "arguments": '{"a":1}'}],
            "usage": {"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}},
        events=[("response.created", {"type": "response.created", "response": {}}),
                ("response.output_text.delta", {"type": "response.output_text.delta", "delta": "Hi"}),
                ("response.output_text.delta", {"type": "response.output_text.delta", "delta": " there"}),
                ("response.completed", {"type": "response.completed", "response": {"status": "completed", "output": [
                    {"type": "message", "content": [{"type": "output_text", "text": "Hi there"}]},
                    {"type": "function_call", "call_id": "c1", "name": "f", "arguments": '{"a":1}'}],
                    "usage": {"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}}})],
    ),
    "claude": dict(
        path="/v1/messages", stream_path="/v1/messages", auth=("x-api-key", KEY),
        whole={"content": [{"type": "text", "text": "Hi there"},
                           {"type": "tool_use", "id": "c1", "name": "f", "input": {"a": 1}}],
               "stop_reason": "tool_use", "usage": {"input_tokens": 3, "output_tokens": 4}},
        events=[("message_start", {"type": "message_start", "message": {"usage": {"input_tokens": 3}}}),
                ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                         "delta": {"type": "text_delta", "text": "Hi"}}),
                ("ping", {"type": "ping"}),
                ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                         "delta": {"type": "text_delta", "text": " there"}}),
                ("content_block_start", {"type": "content_block_start", "index": 1,
                                         "content_block": {"type": "tool_use", "id": "c1", "name": "f"}}),
                ("content_block_delta", {"type": "content_block_delta", "index": 1,
                                         "delta": {"type": "input_json_delta", "partial_json": '{"a":'}}),
                ("content_block_delta", {"type": "content_block_delta", "index": 1,
                                         "delta": {"type": "input_json_delta", "partial_json": "1}"}}),
                ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"},
                                   "usage": {"output_tokens": 4}}),
                ("message_stop", {"type": "message_stop"})],
    ),
    "gemini": dict(
        path="/v1beta/models/m1:generateContent", stream_path="/v1beta/models/m1:streamGenerateContent?alt=sse",
        auth=("x-goog-api-key", KEY),
        whole={"candidates": [{"content": {"role": "model", "parts": [
            {"text": "Hi there"}, {"functionCall": {"name": "f", "args": {"a": 1}}}]}, "finishReason": "STOP"}],
            "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 4, "totalTokenCount": 7}},
        events=[{"candidates": [{"content": {"parts": [{"text": "Hi"}]}}]},
                {"candidates": [{"content": {"parts": [{"text": " there"},
                                                       {"functionCall": {"name": "f", "args": {"a": 1}}}]},
                                 "finishReason": "STOP"}],
                 "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 4, "totalTokenCount": 7}}],
    ),
}


def check_answer(result):
    assert result.message.role == "assistant"
    assert result.message.content == "Hi there"
    (call,) = list(result.message.tool_calls)
    assert call.name == "f" and json.loads(call.arguments) == {"a": 1}
    assert result.stop_reason == "tool_calls"
    assert (result.usage.prompt_tokens, result.usage.completion_tokens, result.usage.total_tokens) == (3, 4, 7)


@pytest.mark.parametrize("prefer_libcurl", [False, True], ids=["native", "libcurl"])
@pytest.mark.parametrize("schema", sorted(FORMATS))
def test_whole_answer(vt, server, schema, prefer_libcurl):
    spec = FORMATS[schema]
    server.reply(json_reply(spec["whole"]))
    check_answer(provider(vt, server, schema, prefer_libcurl=prefer_libcurl).complete(conversation(vt)))
    (request,) = server.requests
    assert request.path == spec["path"]
    assert request.headers[spec["auth"][0]] == spec["auth"][1]


def nested_deep(event, deep):
    """The event (a dict, or a name and a dict) as text, its first text value nested `deep`."""
    name, data = event if isinstance(event, tuple) else (None, event)
    text = re.sub(r'"text": "Hi[^"]*"', lambda _: '"text": ' + deep, json.dumps(data), count=1)
    return (name, text) if name else text


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("schema", ["claude", "gemini"])
def test_answers_nested_too_deep_are_refused(vt, server, schema, stream):
    # Answers nested 70,000 deep once overflowed the stack while being copied. Stream lines
    # that long are refused for their length, so the streamed answers nest less.
    levels = 5000 if stream else 70000
    deep = "[" * levels + "]" * levels
    spec = FORMATS[schema]
    model = provider(vt, server, schema)
    with pytest.raises(RuntimeError, match="more than 1000 levels deep"):
        if stream:
            server.reply(sse_reply([nested_deep(e, deep) for e in spec["events"]]))
            model.complete_stream(conversation(vt), lambda chunk: None)
        else:
            server.reply(json_reply(nested_deep(spec["whole"], deep).encode()))
            model.complete(conversation(vt))


@pytest.mark.parametrize("chunked", [True, False], ids=["chunked", "until-close"])
@pytest.mark.parametrize("prefer_libcurl", [False, True], ids=["native", "libcurl"])
@pytest.mark.parametrize("schema", sorted(FORMATS))
def test_streamed_answer(vt, server, schema, prefer_libcurl, chunked):
    spec = FORMATS[schema]
    server.reply(sse_reply(spec["events"], chunked=chunked))
    chunks = []
    result = provider(vt, server, schema, prefer_libcurl=prefer_libcurl).complete_stream(
        conversation(vt), chunks.append)
    check_answer(result)
    assert chunks == ["Hi", " there"]
    assert server.requests[0].path == spec["stream_path"]


class _Chunks:
    """A chunk callback whose release can be watched; raises `error` at the first chunk if given."""

    def __init__(self, error=None):
        self.seen, self.error = [], error

    def __call__(self, text):
        self.seen.append(text)
        if self.error:
            raise self.error


@pytest.mark.parametrize("raising", [False, True], ids=["collecting", "raising"])
@pytest.mark.parametrize("prefer_libcurl", [False, True], ids=["native", "libcurl"])
def test_a_chunk_callback_is_let_go_before_the_streamed_call_returns(vt, server, prefer_libcurl, raising):
    # The network thread used to drop the last share of the callback after the call had
    # returned, taking the GIL while the interpreter could be exiting.
    server.reply(sse_reply(FORMATS["openai"]["events"]))
    error = LookupError("enough") if raising else None
    chunks = _Chunks(error)
    seen, released = chunks.seen, weakref.ref(chunks)
    model = provider(vt, server, "openai", prefer_libcurl=prefer_libcurl)
    if raising:
        with pytest.raises(LookupError, match="enough") as raised:
            model.complete_stream(conversation(vt), chunks)
        assert raised.value is error
        del raised, error
    else:
        check_answer(model.complete_stream(conversation(vt), chunks))
    del chunks
    gc.collect()  # the error's traceback and the callback refer to each other
    assert released() is None
    assert seen == (["Hi"] if raising else ["Hi", " there"])


def test_request_shapes_follow_each_format(vt, server):
    for schema in FORMATS:
        server.reply(json_reply(FORMATS[schema]["whole"]))
        provider(vt, server, schema).complete(conversation(vt))
    chat, responses, claude, gemini = (r.json for r in server.requests[:1] + server.requests[1:])
    assert chat["messages"][0] == {"role": "system", "content": "be brief"}
    assert responses["instructions"] == "be brief"
    assert responses["input"][-1] == {"type": "function_call_output", "call_id": "t1", "output": "sunny"}
    assert claude["system"] == "be brief" and claude["max_tokens"] == 4096
    assert claude["messages"][-1]["content"][0] == {"type": "tool_result", "tool_use_id": "t1", "content": "sunny"}
    assert server.requests[2].headers["anthropic-version"] == "2023-06-01"
    assert gemini["systemInstruction"] == {"parts": [{"text": "be brief"}]}
    assert gemini["contents"][-1]["parts"][0]["functionResponse"]["name"] == "weather"
    assert gemini["tools"][0]["functionDeclarations"][0]["name"] == "weather"


def test_the_two_http_clients_are_told_apart(vt, server):
    server.reply(json_reply(FORMATS["openai"]["whole"]), json_reply(FORMATS["openai"]["whole"]))
    provider(vt, server, "openai", prefer_libcurl=True).complete(conversation(vt))
    provider(vt, server, "openai", prefer_libcurl=False).complete(conversation(vt))
    agents = [r.headers["user-agent"] for r in server.requests]
    assert "libcurl" in agents[0] and "libcurl" not in agents[1]


def test_auth_overrides_replace_the_schema_header(vt, server):
    server.reply(json_reply(FORMATS["claude"]["whole"]))
    provider(vt, server, "claude", auth_header_override="Authorization",
             auth_prefix_override="Token ").complete(conversation(vt))
    headers = server.requests[0].headers
    assert headers["authorization"] == f"Token {KEY}" and "x-api-key" not in headers


def test_custom_schema_file(vt, server, tmp_path):
    schema = tmp_path / "proxy.json"
    schema.write_text(json.dumps({
        "name": "my-proxy", "extends": "claude", "base_url": server.url + "/proxy",
        "headers": {"X-Team": "blue"}, "auth_header": "X-Proxy-Key",
    }))
    server.reply(json_reply(FORMATS["claude"]["whole"]))
    p = vt.SchemaProvider(str(schema), api_key=KEY, allow_insecure_loopback=True)
    assert p.get_name() == "my-proxy"
    check_answer(p.complete(conversation(vt)))
    request = server.requests[0]
    assert request.path == "/proxy/v1/messages"
    assert request.headers["x-team"] == "blue" and request.headers["x-proxy-key"] == KEY


@pytest.mark.parametrize("document,match", [
    ("{not json", "not valid JSON"),
    (json.dumps({"format": "openai"}), '"path" is required'),
    (json.dumps({"format": "fax", "path": "/"}), "unknown format 'fax'"),
    (json.dumps({"extends": "openai", "base_url": 5}), '"base_url" must be a string'),
    (json.dumps({"extends": "openai", "headers": {"X": "1\r\nInjected: yes"}}), "line breaks"),
    (json.dumps({"extends": "openai", "colour": "red"}), 'unknown member "colour"'),
    (json.dumps({"format": "openai", "path": "/v1/x"}), "no base_url"),
])
def test_bad_schema_files_are_refused(vt, tmp_path, document, match):
    path = tmp_path / "bad.json"
    path.write_text(document)
    with pytest.raises(ValueError, match=match):
        vt.SchemaProvider(str(path))


def test_schema_name_must_resolve(vt):
    with pytest.raises(TypeError):
        vt.SchemaProvider()
    with pytest.raises(ValueError, match="neither a built-in schema"):
        vt.SchemaProvider("no-such-schema")
    for name in FORMATS:
        assert vt.SchemaProvider(name).get_name() == name


RESPONSES_EVENTS = [e[1] for e in FORMATS["openai-responses"]["events"]]


@pytest.mark.parametrize("stream", [True, False])
def test_websocket_carries_the_call(vt, server, stream):
    server.reply(websocket_reply(RESPONSES_EVENTS))
    p = provider(vt, server, "openai-responses", use_websocket=True)
    chunks = []
    result = p.complete_stream(conversation(vt), chunks.append) if stream else p.complete(conversation(vt))
    check_answer(result)
    assert chunks == (["Hi", " there"] if stream else [])
    request = server.requests[0]
    assert request.method == "GET" and request.path == "/v1/responses"
    assert request.headers["upgrade"].lower() == "websocket"
    assert request.headers["authorization"] == f"Bearer {KEY}"
    assert request.json["type"] == "response.create" and "stream" not in request.json
    assert request.json["model"] == "m1"


def test_websocket_fragments_pings_and_refusals(vt, server):
    text = json.dumps(RESPONSES_EVENTS[1]).encode()
    frames = [server_frame(0x9, b"hi"), server_frame(0x1, text[:10], fin=False), server_frame(0x0, text[10:])]
    server.reply(websocket_reply(frames + RESPONSES_EVENTS[2:]))
    chunks = []
    check_answer(provider(vt, server, "openai-responses", use_websocket=True).complete_stream(
        conversation(vt), chunks.append))
    assert chunks == ["Hi", " there"]

    server.reply(websocket_reply([], status=429))
    with pytest.raises(RuntimeError, match="HTTP 429"):
        provider(vt, server, "openai-responses", use_websocket=True).complete(conversation(vt))


@pytest.mark.parametrize("limit,messages,match", [
    ({"ws_max_frame_payload_bytes": 64}, RESPONSES_EVENTS, "ws_max_frame_payload_bytes"),
    ({"ws_max_message_payload_bytes": 20},
     [server_frame(0x1, b"x" * 15, fin=False), server_frame(0x0, b"y" * 15)], "ws_max_message_payload_bytes"),
    ({"ws_max_handshake_bytes": 16}, RESPONSES_EVENTS, "ws_max_handshake_bytes"),
    ({}, RESPONSES_EVENTS[:2], "ended before the response was complete"),
])
def test_websocket_limits_and_truncation(vt, server, limit, messages, match):
    server.reply(websocket_reply(messages))
    with pytest.raises(RuntimeError, match=match):
        provider(vt, server, "openai-responses", use_websocket=True, **limit).complete(conversation(vt))


def close(code: int, reason: bytes = b"") -> bytes:
    return struct.pack("!H", code) + reason


ENDED = "ended before the response was complete"
UNLIMITED = {"ws_max_frame_payload_bytes": 2**64 - 1, "ws_max_message_payload_bytes": 2**64 - 1}

# What the server sends after the call's first events, what the call fails with, and the close
# frame body the client answers with (None: the handshake fails and the client sends no frame).
WEBSOCKET_PEERS = {
    "binary-message": (dict(messages=[server_frame(0x2, json.dumps(RESPONSES_EVENTS[1]).encode())], close=None),
                       "binary message", close(1003)),
    "extension-not-offered": (dict(headers={"Sec-WebSocket-Extensions": "permessage-deflate"}),
                              "Sec-WebSocket-Extensions \"permessage-deflate\", which the client did not offer", None),
    "subprotocol-not-offered": (dict(headers={"Sec-WebSocket-Protocol": "chat"}), "did not offer", None),
    "no-connection-upgrade": (dict(headers={"Connection": None}), "bad Upgrade or Connection", None),
    "masked-frame": (dict(messages=[bytes([0x81, 0x82, 1, 2, 3, 4, ord("h") ^ 1, ord("i") ^ 2])], close=None),
                     "masked frame", close(1002)),
    "close-with-1-byte-body": (dict(close=b"\x03"), "1-byte body", close(1002)),
    **{f"close-code-{code}": (dict(close=close(code)), f"code {code}, which no endpoint may send", close(1002))
       for code in (0, 999, 1004, 1005, 1006, 1015, 2999, 5000, 65535)},
    "close-without-code": (dict(close=b""), ENDED, b""),
    **{f"close-code-{code}-echoed": (dict(close=close(code, b"going")), ENDED, close(code))
       for code in (1000, 1001, 1011, 1014, 3000, 4999)},
    # 64-bit lengths under limits of 2^64-1, where header + length would wrap.
    **{f"frame-length-{name}": (dict(messages=[bytes([0x81, 127]) + struct.pack("!Q", length)], close=None),
                                match, close(code), UNLIMITED)
       for name, length, match, code in [
           ("top-bit", 2**64 - 1, "most significant bit", 1002),
           ("top-bit-only", 2**63, "most significant bit", 1002),
           ("beyond-memory", 2**63 - 1, "larger than this process can hold", 1009)]},
}


@pytest.mark.parametrize("case", sorted(WEBSOCKET_PEERS))
def test_websocket_refusals_and_the_close_the_client_answers_with(vt, server, case):
    reply, match, answer, *limits = WEBSOCKET_PEERS[case]
    server.reply(websocket_reply(**{"messages": RESPONSES_EVENTS[:2], **reply}))
    with pytest.raises(RuntimeError, match=re.escape(match)):
        provider(vt, server, "openai-responses", use_websocket=True, **(limits[0] if limits else {})).complete(
            conversation(vt))
    request = server.requests[0]
    assert request.done.wait(10)
    if answer is None:
        assert request.raw == b"" and request.frames == []
    else:
        assert request.frames == [(0x8, answer)]


@pytest.mark.parametrize("transport", ["native", "libcurl", "websocket"])
def test_an_exception_from_the_chunk_callback_reaches_the_caller(vt, server, transport):
    if transport == "websocket":
        server.reply(websocket_reply(RESPONSES_EVENTS))
    else:
        server.reply(sse_reply(FORMATS["openai-responses"]["events"]))
    p = provider(vt, server, "openai-responses", prefer_libcurl=transport == "libcurl",
                 use_websocket=transport == "websocket")

    class Stop(Exception):
        pass

    def on_chunk(_text):
        raise Stop("enough")

    with pytest.raises(Stop, match="enough"):
        p.complete_stream(conversation(vt), on_chunk)


_DROP_AFTER_FAILED_CALLBACK = """
import sys, threading
sys.path.insert(0, sys.argv[1])
from conftest import LoopbackServer, sse_reply
import vantorel_engine._vantorel as vt
from test_schema import FORMATS, conversation, provider

server = LoopbackServer()
threading.Thread(target=server.serve_forever, daemon=True).start()

class Stop(Exception):
    pass

def on_chunk(_text):
    if sys.argv[2] == "raise":
        raise Stop()

for _ in range(40):
    server.reply(sse_reply(FORMATS["openai-responses"]["events"]))
    p = provider(vt, server, "openai-responses")
    try:
        p.complete_stream(conversation(vt), on_chunk)
    except Stop:
        pass
    del p
print("done")
"""


@pytest.mark.parametrize("callback", ["raise", "return"])
def test_a_provider_dropped_right_after_a_streamed_call_is_freed(callback):
    # A failing callback's exception carries the caller's frame, and with it the provider; the last
    # reference must not be dropped on the provider's own I/O pool, whose threads its destructor
    # joins. Nor may a Python thread drop it holding the GIL while a pool thread still waits for
    # the GIL to let go of the callback. A child process, so a deadlock fails the test instead of
    # hanging the suite.
    import os
    import subprocess
    import sys

    here = os.path.dirname(__file__)
    done = subprocess.run([sys.executable, "-c", _DROP_AFTER_FAILED_CALLBACK, here, callback], cwd=here,
                          capture_output=True, text=True, timeout=90)
    assert done.stdout.strip() == "done", done.stderr
