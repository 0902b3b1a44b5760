"""The built-in wire formats held against the vendors' own SDK types: every request body the
providers send must validate as the vendor's request type, and answers come from the vendor's
response objects, dumped as the service would send them."""

import base64
import json
import re

import pytest
from anthropic.types import Message, TextBlock, ToolUseBlock, Usage as ClaudeUsage
from google.genai import types as gemini
from openai.types.chat import ChatCompletion, ChatCompletionMessage
from openai.types.chat.chat_completion import Choice
from openai.types.chat.chat_completion_message_function_tool_call import (
    ChatCompletionMessageFunctionToolCall, Function)
from openai.types.completion_usage import CompletionUsage
from openai.types.responses import (Response, ResponseFunctionToolCall, ResponseOutputMessage,
                                    ResponseOutputText, ResponseUsage)
from openai.types.responses.response_usage import InputTokensDetails, OutputTokensDetails

import vantorel_engine as v
from conftest import json_reply, sse_reply
from vendor_types import check_request, gemini_json, sdk_json

KEY = "key-for-vendor-type-tests"
IMAGE = "data:image/png;base64,iVBORw0KGgo="


def answer(schema):
    """A whole answer that says "Hi" and asks for f({"a": 1}), built from the SDK's objects."""
    if schema == "openai":
        return sdk_json(ChatCompletion(
            id="cc-1", object="chat.completion", created=1, model="m1",
            choices=[Choice(index=0, finish_reason="tool_calls", message=ChatCompletionMessage(
                role="assistant", content="Hi", tool_calls=[ChatCompletionMessageFunctionToolCall(
                    id="c1", type="function", function=Function(name="f", arguments='{"a":1}'))]))],
            usage=CompletionUsage(prompt_tokens=3, completion_tokens=4, total_tokens=7)))
    if schema == "openai-responses":
        return sdk_json(Response(
            id="r-1", object="response", created_at=1, model="m1", status="completed",
            parallel_tool_calls=True, tool_choice="auto", tools=[],
            output=[ResponseOutputMessage(id="msg-1", type="message", role="assistant", status="completed",
                                          content=[ResponseOutputText(type="output_text", text="Hi",
                                                                      annotations=[])]),
                    ResponseFunctionToolCall(type="function_call", call_id="c1", name="f",
                                             arguments='{"a":1}')],
            usage=ResponseUsage(input_tokens=3, output_tokens=4, total_tokens=7,
                                input_tokens_details=InputTokensDetails(cached_tokens=0, cache_write_tokens=0),
                                output_tokens_details=OutputTokensDetails(reasoning_tokens=0))))
    if schema == "claude":
        return sdk_json(Message(
            id="msg-1", type="message", role="assistant", model="m1", stop_reason="tool_use",
            content=[TextBlock(type="text", text="Hi"),
                     ToolUseBlock(type="tool_use", id="c1", name="f", input={"a": 1})],
            usage=ClaudeUsage(input_tokens=3, output_tokens=4)))
    return gemini_json(gemini.GenerateContentResponse(
        candidates=[gemini.Candidate(finish_reason="STOP", content=gemini.Content(role="model", parts=[
            gemini.Part(text="Hi"),
            gemini.Part(function_call=gemini.FunctionCall(id="c1", name="f", args={"a": 1}),
                        thought_signature=b"opaque reasoning state")]))],
        usage_metadata=gemini.GenerateContentResponseUsageMetadata(
            prompt_token_count=3, candidates_token_count=4, total_token_count=7)))


def answer_events(schema):
    """The same answer streamed, as the SDK's stream event objects."""
    if schema == "openai":
        from openai.types.chat import ChatCompletionChunk
        from openai.types.chat.chat_completion_chunk import (
            Choice as ChunkChoice, ChoiceDelta, ChoiceDeltaToolCall, ChoiceDeltaToolCallFunction)

        def chunk(choices, usage=None):
            return sdk_json(ChatCompletionChunk(id="cc-1", object="chat.completion.chunk", created=1,
                                                model="m1", choices=choices, usage=usage))
        return [
            chunk([ChunkChoice(index=0, delta=ChoiceDelta(role="assistant", content="Hi"))]),
            chunk([ChunkChoice(index=0, delta=ChoiceDelta(tool_calls=[ChoiceDeltaToolCall(
                index=0, id="c1", type="function",
                function=ChoiceDeltaToolCallFunction(name="f", arguments='{"a":1}'))]))]),
            chunk([ChunkChoice(index=0, delta=ChoiceDelta(), finish_reason="tool_calls")]),
            chunk([], CompletionUsage(prompt_tokens=3, completion_tokens=4, total_tokens=7)),
            "[DONE]"]
    if schema == "openai-responses":
        from openai.types.responses import (ResponseCompletedEvent, ResponseCreatedEvent,
                                            ResponseTextDeltaEvent)
        whole = Response.model_validate(answer(schema))
        started = whole.model_copy(update={"status": "in_progress", "output": [], "usage": None})
        events = [ResponseCreatedEvent(type="response.created", sequence_number=0, response=started),
                  ResponseTextDeltaEvent(type="response.output_text.delta", sequence_number=1, item_id="msg-1",
                                         output_index=0, content_index=0, delta="Hi", logprobs=[]),
                  ResponseCompletedEvent(type="response.completed", sequence_number=2, response=whole)]
        return [(e.type, sdk_json(e)) for e in events]
    if schema == "claude":
        from anthropic.types import (InputJSONDelta, MessageDeltaUsage, RawContentBlockDeltaEvent,
                                     RawContentBlockStartEvent, RawContentBlockStopEvent,
                                     RawMessageDeltaEvent, RawMessageStartEvent, RawMessageStopEvent,
                                     TextDelta)
        from anthropic.types.raw_message_delta_event import Delta
        start = Message(id="msg-1", type="message", role="assistant", model="m1", content=[],
                        usage=ClaudeUsage(input_tokens=3, output_tokens=0))
        events = [
            RawMessageStartEvent(type="message_start", message=start),
            RawContentBlockStartEvent(type="content_block_start", index=0,
                                      content_block=TextBlock(type="text", text="")),
            RawContentBlockDeltaEvent(type="content_block_delta", index=0, delta=TextDelta(type="text_delta", text="Hi")),
            RawContentBlockStopEvent(type="content_block_stop", index=0),
            RawContentBlockStartEvent(type="content_block_start", index=1, content_block=ToolUseBlock(
                type="tool_use", id="c1", name="f", input={})),
            RawContentBlockDeltaEvent(type="content_block_delta", index=1,
                                      delta=InputJSONDelta(type="input_json_delta", partial_json='{"a":1}')),
            RawContentBlockStopEvent(type="content_block_stop", index=1),
            RawMessageDeltaEvent(type="message_delta", delta=Delta(stop_reason="tool_use"),
                                 usage=MessageDeltaUsage(output_tokens=4)),
            RawMessageStopEvent(type="message_stop")]
        return [(e.type, sdk_json(e)) for e in events]
    whole = gemini.GenerateContentResponse.model_validate(answer(schema))
    first = gemini.GenerateContentResponse(candidates=[gemini.Candidate(content=gemini.Content(
        role="model", parts=[gemini.Part(text="Hi")]))])
    rest = whole.model_copy(deep=True)
    rest.candidates[0].content.parts = rest.candidates[0].content.parts[1:]
    return [gemini_json(first), gemini_json(rest)]


SCHEMAS = ["openai", "openai-responses", "claude", "gemini"]


def provider(vt, server, schema):
    return vt.SchemaProvider(schema, api_key=KEY, default_model="m1", base_url_override=server.url,
                             allow_insecure_loopback=True)


def conversation(vt, **kw):
    """Every kind of message: an earlier answer in text, a user image, a tool call and its result."""
    return vt.CompletionParams(messages=[
        vt.ChatMessage(role="system", content="be brief"),
        vt.ChatMessage(role="user", content="hello"),
        vt.ChatMessage(role="assistant", content="Hello! What can I do?"),
        vt.ChatMessage(role="user", content="what is this?", image_urls=[IMAGE]),
        vt.ChatMessage(role="assistant", content="", tool_calls=[
            vt.ToolCall(id="t1", name="weather", arguments='{"city":"Oslo"}')]),
        vt.ChatMessage(role="tool", content="sunny", tool_call_id="t1", tool_name="weather"),
    ], tools=[vt.ChatTool(name="weather", description="look up", parameters={
        "type": "object", "properties": {"city": {"type": "string"}}})], **kw)


def temperature_of(schema, body):
    return body.get("generationConfig", {}).get("temperature") if schema == "gemini" else body.get("temperature")


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("schema", SCHEMAS)
def test_request_bodies_are_valid_vendor_requests(vt, server, schema, stream):
    p = provider(vt, server, schema)
    chunks = []
    if stream:
        server.reply(sse_reply(answer_events(schema)))
        result = p.complete_stream(conversation(vt), chunks.append)
    else:
        server.reply(json_reply(answer(schema)))
        result = p.complete(conversation(vt))
    assert result.message.content == "Hi" and chunks == (["Hi"] if stream else [])
    (call,) = list(result.message.tool_calls)
    assert (call.id, call.name, json.loads(call.arguments)) == ("c1", "f", {"a": 1})
    assert (result.stop_reason, result.usage.total_tokens) == ("tool_calls", 7)
    body = server.requests[0].json
    check_request(schema, body)
    # Nobody chose a temperature, so none is sent: the service's own default applies.
    assert temperature_of(schema, body) is None


@pytest.mark.parametrize("schema", SCHEMAS)
def test_a_chosen_temperature_is_sent(vt, server, schema):
    p = provider(vt, server, schema)
    chosen = conversation(vt)
    chosen.temperature = 0.25
    for params in (conversation(vt, temperature=0.25), chosen):
        server.reply(json_reply(answer(schema)))
        p.complete(params)
    server.reply(json_reply(answer(schema)))
    # The explicit value equal to the default is a choice too.
    p.complete([{"role": "user", "content": "hi"}], temperature=0.7)
    server.reply(json_reply(answer(schema)))
    p.complete([{"role": "user", "content": "hi"}])
    sent = [temperature_of(schema, r.json) for r in server.requests]
    assert sent == [0.25, 0.25, 0.7, None]
    # Reading an unchosen temperature, and the signatures, still show the defaults.
    assert vt.CompletionParams().temperature == 0.699999988079071
    assert re.search(r"temperature: [^=]+= 0\.699999988079071,", vt.CompletionParams.__init__.__doc__)
    assert re.search(r"temperature: [^=]+= 0\.7,", vt.Provider.complete.__doc__)


def test_earlier_turns_and_tools_take_the_request_shapes(vt, server):
    server.reply(json_reply(answer("openai-responses")), json_reply(answer("openai")))
    provider(vt, server, "openai-responses").complete(conversation(vt))
    provider(vt, server, "openai").complete(conversation(vt))
    responses, chat = (r.json for r in server.requests)
    assert responses["input"][1] == {"type": "message", "role": "assistant", "content": "Hello! What can I do?"}
    assert responses["tools"][0]["strict"] is False
    assert chat["messages"][-1] == {"role": "tool", "content": "sunny", "tool_call_id": "t1"}


GEMINI_AGENT = {
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [{"from": "model", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": "__end__"}}],
}


class Adder:
    def get_name(self):
        return "f"

    def get_definition(self):
        return v.ChatTool("f", "adds one", {"type": "object", "properties": {"a": {"type": "integer"}}})

    def execute(self, args):
        return str(args["a"] + 1)


def test_gemini_gets_its_call_id_and_thought_signature_back(vt, server):
    done = gemini_json(gemini.GenerateContentResponse(candidates=[gemini.Candidate(
        finish_reason="STOP", content=gemini.Content(role="model", parts=[gemini.Part(text="2")]))]))
    server.reply(json_reply(answer("gemini")), json_reply(done))
    # Through a graph, so the call also survives the conversation state between the turns.
    engine = v.GraphEngine.compile(GEMINI_AGENT, v.NodeContext(
        provider=provider(vt, server, "gemini"), tools=[Adder()], model="m1"), v.InMemoryCheckpointStore())
    result = engine.run(v.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "1+1?"}]}))
    assert result.output["messages"][-1]["content"] == "2"

    second = server.requests[1].json
    check_request("gemini", second)
    call_turn, result_turn = second["contents"][1], second["contents"][2]
    call_part = next(p for p in call_turn["parts"] if "functionCall" in p)
    assert call_part["functionCall"] == {"id": "c1", "name": "f", "args": {"a": 1}}
    assert base64.b64decode(call_part["thoughtSignature"]) == b"opaque reasoning state"
    response = result_turn["parts"][0]["functionResponse"]
    assert (response["id"], response["name"], response["response"]) == ("c1", "f", {"result": 2})
