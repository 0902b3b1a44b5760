"""The LLM value types: defaults, conversions, representations and live attribute views."""

import gc

import pytest

from vantorel_engine import _vantorel as vt


def test_defaults_of_every_record():
    params = vt.CompletionParams()
    assert (params.model, params.temperature, params.max_tokens, params.timeout_seconds) == (
        "", 0.699999988079071, -1, -1)
    assert len(params.messages) == 0 and len(params.tools) == 0
    assert vt.CompletionParams(model="m").temperature == 0.699999988079071
    completion = vt.ChatCompletion()
    assert completion.stop_reason == "unknown"
    assert completion.message.role == ""
    assert (completion.usage.prompt_tokens, completion.usage.completion_tokens, completion.usage.total_tokens) == (0, 0, 0)
    message = vt.ChatMessage()
    assert (message.role, message.content, message.tool_call_id, message.tool_name, message.image_urls) == ("", "", "", "", [])
    # Made without arguments the parameters are the JSON default (null); any keyword gives {}.
    assert vt.ChatTool().parameters is None
    assert vt.ChatTool(name="t").parameters == {}


def test_reprs():
    assert repr(vt.ToolCall()) == "<ToolCall id= name=>"
    assert repr(vt.ToolCall(id="c1", name="search", arguments='{"q": 1}')) == "<ToolCall id=c1 name=search>"
    long = "line one\nline two " + "x" * 5000
    assert repr(vt.ChatMessage(role="user", content=long)) == f"<ChatMessage role=user content={long}>"


def test_number_fields_keep_their_engine_types():
    params = vt.CompletionParams()
    params.temperature = 0.1
    assert params.temperature == 0.10000000149011612
    params.max_tokens = 2147483647
    assert params.max_tokens == 2147483647
    for bad in [2147483648, 1.5, "3", None]:
        with pytest.raises(TypeError):
            params.max_tokens = bad
    with pytest.raises(TypeError):
        vt.CompletionParams(max_tokens=2147483648)
    assert params.max_tokens == 2147483647


def test_text_fields_accept_bytes_and_refuse_what_cannot_be_text():
    call = vt.ToolCall(id=b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        call.id
    with pytest.raises(UnicodeDecodeError):
        repr(call)
    for bad in [None, 1, "\ud800"]:
        with pytest.raises(TypeError):
            call.name = bad


def test_image_urls_are_copied_both_ways():
    message = vt.ChatMessage(image_urls=("a", "b"))
    assert message.image_urls == ["a", "b"]
    message.image_urls.append("c")
    assert message.image_urls == ["a", "b"]
    message.image_urls = (u for u in ["x"])
    assert message.image_urls == ["x"]
    with pytest.raises(TypeError):
        message.image_urls = "abc"
    with pytest.raises(TypeError):
        vt.ChatMessage(image_urls="abc")


def test_constructors_copy_their_lists():
    messages = vt.ChatMessageList([vt.ChatMessage(content="a")])
    params = vt.CompletionParams(messages=messages, tools=[vt.ChatTool(name="t")])
    messages.append(vt.ChatMessage(content="b"))
    assert len(params.messages) == 1 and params.tools[0].name == "t"
    calls = vt.ToolCallList()
    message = vt.ChatMessage(tool_calls=calls)
    message.tool_calls.append(vt.ToolCall(id="x"))
    assert len(calls) == 0 and len(message.tool_calls) == 1
    # The shared default objects stay empty.
    assert len(vt.ChatMessage(role="r").tool_calls) == 0


def test_parameters_convert_on_every_access():
    tool = vt.ChatTool(name="t")
    tool.parameters["added"] = 1
    assert tool.parameters == {}
    tool.parameters = {"type": "object", "properties": {"q": {"type": "string"}}}
    assert tool.parameters == {"type": "object", "properties": {"q": {"type": "string"}}}
    tool.parameters = (1, 2)
    assert tool.parameters == [1, 2]
    with pytest.raises(RuntimeError):
        tool.parameters = 10**400
    assert tool.parameters == [1, 2]


def test_completion_views_write_through_and_assignment_copies():
    completion = vt.ChatCompletion()
    completion.usage.total_tokens = 7
    assert completion.usage.total_tokens == 7
    completion.message.content = "answer"
    assert completion.message.content == "answer"
    replacement = vt.ChatMessage(role="assistant", content="new")
    completion.message = replacement
    replacement.content = "later"
    assert completion.message.content == "new"
    usage = completion.usage
    del completion
    gc.collect()
    assert usage.total_tokens == 7


def test_message_view_survives_replacing_its_tool_calls():
    completion = vt.ChatCompletion()
    completion.message.tool_calls = [vt.ToolCall(id="a")]
    call = completion.message.tool_calls[0]
    completion.message = vt.ChatMessage(tool_calls=[vt.ToolCall(id=str(i)) for i in range(100)])
    assert call.id == "a"
    assert len(completion.message.tool_calls) == 100


@pytest.mark.parametrize("cls", [vt.ChatCompletion, vt.ChatCompletion.Usage])
def test_classes_without_keyword_constructor_refuse_arguments(cls):
    with pytest.raises(TypeError):
        cls(1)


def test_class_docstrings():
    assert vt.ChatCompletion.Usage.__doc__ == "Token usage statistics."
    assert vt.CompletionParams.__doc__ == "Parameters for a sync LLM completion request."
    assert "Usage" not in dir(vt)
