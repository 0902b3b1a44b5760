"""RateLimitedProvider retries only the refused call, by the waiting rule of its docstring."""

import gc
import weakref

import pytest

import vantorel_engine
from conftest import json_reply, sse_reply

OK = {"choices": [{"message": {"role": "assistant", "content": "done"}, "finish_reason": "stop"}]}


def too_many(retry_after=None):
    headers = {} if retry_after is None else {"Retry-After": str(retry_after)}
    return json_reply({"error": {"message": "rate limited"}}, 429, headers)


def http_provider(vt, server):
    return vt.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True)


def params(vt):
    return vt.CompletionParams(messages=[vt.ChatMessage(role="user", content="hi")])


@pytest.mark.parametrize("retry_after", ["0", "Wed, 21 Oct 2015 07:28:00 GMT"], ids=["seconds", "past-date"])
def test_a_429_is_waited_out_and_only_that_call_repeated(vt, server, retry_after):
    server.reply(too_many(retry_after), too_many(retry_after), json_reply(OK))
    wrapped = vt.RateLimitedProvider(http_provider(vt, server), max_retries=3)
    assert wrapped.complete(params(vt)).message.content == "done"
    assert len(server.requests) == 3
    assert all(r.json == server.requests[0].json for r in server.requests)


def test_gives_up_after_max_retries(vt, server):
    server.reply(*[too_many(0)] * 5)
    wrapped = vt.RateLimitedProvider(http_provider(vt, server), max_retries=2)
    with pytest.raises(RuntimeError, match="HTTP 429"):
        wrapped.complete(params(vt))
    assert len(server.requests) == 3


def test_other_errors_are_not_retried(vt, server):
    server.reply(json_reply({"error": {"message": "broken"}}, 500), json_reply(OK))
    with pytest.raises(RuntimeError, match="HTTP 500"):
        vt.RateLimitedProvider(http_provider(vt, server)).complete(params(vt))
    assert len(server.requests) == 1


def test_retry_after_is_honoured_within_the_total_cap(vt, server):
    # Retry-After 1 s against a 2 s total budget allows two waits, so three attempts; falling back
    # to the (capped) default wait instead would spend the budget at once and allow only two.
    server.reply(*[too_many(1)] * 5)
    wrapped = vt.RateLimitedProvider(http_provider(vt, server), max_retries=10, default_wait_seconds=100,
                                     max_wait_seconds=100, max_total_wait_seconds=2)
    with pytest.raises(RuntimeError, match="HTTP 429"):
        wrapped.complete(params(vt))
    assert len(server.requests) == 3


def test_a_stream_refused_before_any_text_is_retried(vt, server):
    server.reply(too_many(0), sse_reply([{"choices": [{"delta": {"content": "a"}}]},
                                         {"choices": [{"delta": {"content": "b"}, "finish_reason": "stop"}]}]))
    chunks = []
    result = vt.RateLimitedProvider(http_provider(vt, server)).complete_stream(params(vt), chunks.append)
    assert chunks == ["a", "b"] and result.message.content == "ab"
    assert len(server.requests) == 2


class FlakyPython(__import__("vantorel_engine._vantorel", fromlist=["Provider"]).Provider):
    def __init__(self, failures, retry_after=0):
        super().__init__()
        self.failures = failures
        self.retry_after = retry_after
        self.calls = 0

    def complete(self, params):
        import vantorel_engine._vantorel as vt

        self.calls += 1
        if self.calls <= self.failures:
            raise vantorel_engine.RateLimitError("slow down", retry_after_seconds=self.retry_after)
        result = vt.ChatCompletion()
        result.message.content = f"after {self.calls}"
        return result

    def get_name(self):
        return "flaky"


def test_python_rate_limit_errors_are_retried(vt):
    inner = FlakyPython(failures=2)
    wrapped = vt.RateLimitedProvider(inner, max_retries=2)
    assert wrapped.complete(params(vt)).message.content == "after 3"
    assert wrapped.get_name() == "flaky"

    with pytest.raises(RuntimeError, match="slow down"):
        vt.RateLimitedProvider(FlakyPython(failures=5), max_retries=1).complete(params(vt))


def test_wrapper_keeps_a_python_provider_alive(vt):
    inner = FlakyPython(failures=1)
    ref = weakref.ref(inner)
    wrapped = vt.RateLimitedProvider(inner)
    del inner
    gc.collect()
    assert ref() is not None
    assert wrapped.complete(params(vt)).message.content == "after 2"
    del wrapped
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    ((None,), {}),
    (("not a provider",), {}),
    ((), {"max_retries": 3}),
])
def test_construction_needs_a_provider(vt, args, kwargs):
    with pytest.raises(TypeError):
        vt.RateLimitedProvider(*args, **kwargs)


def test_every_keyword_goes_by_position(vt, server):
    # max_retries=1 by position: one retry, then the 429 is raised.
    server.reply(*[too_many(0)] * 3)
    with pytest.raises(RuntimeError, match="HTTP 429"):
        vt.RateLimitedProvider(http_provider(vt, server), 1, 0, 0, 0).complete(params(vt))
    assert len(server.requests) == 2


MODEL_GRAPH = {"channels": {"messages": {"reducer": "append"}}, "nodes": {"model": {"type": "llm_call"}},
               "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}]}


def _direct_call(vt, wrapped):
    call = params(vt)
    call.timeout_seconds = 1
    wrapped.complete(call)


def _run_with_a_deadline(vt, wrapped):
    engine = vt.GraphEngine.compile(MODEL_GRAPH, vt.NodeContext(provider=wrapped))
    config = vt.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})
    engine.run(config, vt.RunMetadata(1000))


def _run_inside_a_run_with_a_deadline(vt, wrapped):
    """A node of a run with a deadline runs another graph, which has none of its own."""
    inner = vt.GraphEngine.compile(MODEL_GRAPH, vt.NodeContext(provider=wrapped))

    class Outer:
        def run(self, input):
            inner.run(vt.RunConfig(thread_id="inner", input={"messages": [{"role": "user", "content": "hi"}]}))

    vt.NodeFactory.register_type("rate_limited_outer", lambda name, config, ctx: Outer())
    outer = vt.GraphEngine.compile({"nodes": {"outer": {"type": "rate_limited_outer"}},
                                    "edges": [{"from": "__start__", "to": "outer"}, {"from": "outer", "to": "__end__"}]},
                                   vt.NodeContext())
    outer.run(vt.RunConfig(thread_id="outer"), vt.RunMetadata(1000))


@pytest.mark.timeout(10)  # a sleep of the 15 s asked for would fail here
@pytest.mark.parametrize("call,limit", [(_direct_call, "the call's timeout_seconds"),
                                        (_run_with_a_deadline, "the run's deadline"),
                                        (_run_inside_a_run_with_a_deadline, "the run's deadline")],
                         ids=["timeout_seconds", "run-deadline", "enclosing-run-deadline"])
def test_a_retry_after_past_the_calls_limits_fails_at_once_naming_the_wait(vt, server, call, limit):
    server.reply(too_many(15), json_reply(OK))
    with pytest.raises(RuntimeError, match=f"HTTP 429.*wait 15 s before a retry, which would pass {limit}"):
        call(vt, vt.RateLimitedProvider(http_provider(vt, server), max_retries=3))
    assert len(server.requests) == 1
