"""Provider and its Python adaptor: overrides, fallbacks, rate-limit translation, the messages
overload, and the threading promises (GIL released around provider calls, Python called back from
native threads)."""

import threading

import pytest

import vantorel_engine
from vantorel_engine import _vantorel as vt


# Calling through the base class's methods (vt.Provider.complete(p, ...)) goes through the engine
# call and the adaptor, as the engine's own calls do; p.complete(...) would call Python directly.
complete = vt.Provider.complete
complete_stream = vt.Provider.complete_stream
get_name = vt.Provider.get_name


def completion(content, role="assistant"):
    c = vt.ChatCompletion()
    c.message = vt.ChatMessage(role=role, content=content)
    return c


class Echo(vt.Provider):
    """Answers with the last message's content; records the params it saw."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def complete(self, params):
        self.seen.append(params)
        last = params.messages[-1].content if len(params.messages) else ""
        return completion(last)

    def get_name(self):
        return "echo"


def test_override_receives_a_copy_of_params():
    class Mutating(Echo):
        def complete(self, params):
            params.model = "changed"
            params.messages.append(vt.ChatMessage(content="added"))
            return super().complete(params)

    params = vt.CompletionParams(model="m", messages=[vt.ChatMessage(content="hi")])
    result = complete(Mutating(), params)
    assert result.message.content == "added"
    assert params.model == "m" and len(params.messages) == 1


@pytest.mark.parametrize("content, on_chunk_given, expected_calls", [("whole text", True, ["whole text"]), ("", True, []), ("x", False, [])])
def test_stream_falls_back_to_complete_and_one_chunk(content, on_chunk_given, expected_calls):
    chunks = []
    provider = Echo()
    params = vt.CompletionParams(messages=[vt.ChatMessage(content=content)])
    result = complete_stream(provider, params, chunks.append if on_chunk_given else None)
    assert result.message.content == content
    assert chunks == expected_calls


def test_stream_override_gets_a_chunk_callable_that_goes_inert_afterwards():
    kept = []

    class Streaming(Echo):
        def complete_stream(self, params, on_chunk):
            on_chunk("a")
            on_chunk(b"b")
            with pytest.raises(TypeError):
                on_chunk(1)
            kept.append(on_chunk)
            return completion("ab")

    chunks = []
    assert complete_stream(Streaming(), vt.CompletionParams(), chunks.append).message.content == "ab"
    assert chunks == ["a", "b"]
    assert kept[0]("late") is None
    assert chunks == ["a", "b"]
    # With no engine callback the callable does nothing.
    complete_stream(Streaming(), vt.CompletionParams(), None)
    assert kept[1]("x") is None


@pytest.mark.parametrize("retry, expected", [(5, 5), (None, -1), ("absent", -1)])
def test_rate_limit_error_reaches_the_engine_with_its_delay(retry, expected):
    class Limited(Echo):
        def complete(self, params):
            error = vantorel_engine.RateLimitError("slow down")
            if retry != "absent":
                error.retry_after_seconds = retry
            else:
                del error.retry_after_seconds
            raise error

    # The engine's RateLimitError has no translator: Python sees its message as RuntimeError.
    with pytest.raises(RuntimeError, match="^slow down$"):
        complete(Limited(), vt.CompletionParams())


def test_rate_limit_delay_that_is_not_an_int_fails_with_cast_error():
    class Limited(Echo):
        def complete(self, params):
            raise vantorel_engine.RateLimitError("slow", retry_after_seconds=2.5)

    with pytest.raises(RuntimeError, match="Unable to cast"):
        complete(Limited(), vt.CompletionParams())


def test_other_exceptions_and_stream_rate_limits_pass_unchanged():
    marker = ValueError("boom")

    class Failing(Echo):
        def complete(self, params):
            raise marker

        def complete_stream(self, params, on_chunk):
            raise vantorel_engine.RateLimitError("stream limit", 3)

    with pytest.raises(ValueError) as info:
        complete(Failing(), vt.CompletionParams())
    assert info.value is marker
    with pytest.raises(vantorel_engine.RateLimitError, match="stream limit"):
        complete_stream(Failing(), vt.CompletionParams(), None)


def test_missing_overrides():
    with pytest.raises(RuntimeError, match='^Tried to call pure virtual function "vantorel::Provider::get_name"$'):
        vt.Provider().get_name()
    with pytest.raises(RuntimeError, match="neither complete"):
        vt.Provider().complete(vt.CompletionParams())

    class BadResult(Echo):
        def complete(self, params):
            return {"content": "not a completion"}

        def get_name(self):
            return 3

    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        complete(BadResult(), vt.CompletionParams())
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        get_name(BadResult())
    assert get_name(Echo()) == "echo"


def test_messages_overload_builds_equal_records_from_objects_and_dicts():
    provider = Echo()
    complete(provider, [vt.ChatMessage(role="user", content="hi")], model="m")
    complete(provider, [{"role": "user", "content": "hi", "ignored": 1}], model="m")
    complete(provider, [[("role", "user"), ("content", "hi")]], model="m")
    first, second, third = (p.messages[0] for p in provider.seen)
    assert (first.role, first.content) == (second.role, second.content) == (third.role, third.content) == ("user", "hi")
    assert provider.seen[0].model == "m"


def test_messages_overload_tools_temperature_and_errors():
    provider = Echo()
    complete(provider, [], tools=[{"name": "search", "parameters": {"type": "object"}}, {"name": "bare"}], temperature=0.1)
    params = provider.seen[0]
    assert params.temperature == 0.10000000149011612
    assert [t.name for t in params.tools] == ["search", "bare"]
    assert params.tools[0].parameters == {"type": "object"}
    assert params.tools[1].parameters is None
    with pytest.raises(RuntimeError, match="Unable to cast"):
        complete(provider, [{"role": 1}])
    for bad in [{"role": "user"}, None, (m for m in [])]:
        with pytest.raises(TypeError):
            complete(provider, bad)
    with pytest.raises(TypeError):
        complete(provider, [], max_tokens=1.5)
    assert len(provider.seen) == 1


@pytest.mark.timeout(30, method="thread")
def test_callback_thread_provider_calls_python_from_a_native_thread():
    provider = vt._CallbackThreadProvider()
    assert provider.get_name() == "callback-thread-test"
    plain = provider.complete(vt.CompletionParams())
    assert (plain.message.role, plain.message.content, plain.stop_reason, plain.usage.total_tokens) == (
        "assistant", "one-two", "unknown", 0)
    assert not provider.worker_started_without_gil and not provider.worker_finished_without_gil

    chunks, threads = [], set()

    def on_chunk(text):
        chunks.append(text)
        threads.add(threading.get_ident())

    result = provider.complete_stream(vt.CompletionParams(), on_chunk)
    assert chunks == ["one", "-", "two"]
    assert threading.get_ident() not in threads and len(threads) == 1
    assert provider.worker_started_without_gil and provider.worker_finished_without_gil
    assert result.message.content == "one-two"

    fresh = vt._CallbackThreadProvider()
    assert fresh.complete_stream(vt.CompletionParams(), None).message.content == "one-two"
    assert fresh.worker_started_without_gil and fresh.worker_finished_without_gil


@pytest.mark.timeout(30, method="thread")
def test_raising_chunk_callback_is_raised_in_the_caller():
    provider = vt._CallbackThreadProvider()
    seen = []

    def on_chunk(text):
        seen.append(text)
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        provider.complete_stream(vt.CompletionParams(), on_chunk)
    assert seen == ["one"]
    assert provider.worker_finished_without_gil


@pytest.mark.timeout(30, method="thread")
def test_gil_is_released_while_a_provider_runs():
    # While the caller sits in the engine call, the provider's worker thread and another Python
    # thread hand an event back and forth; had the caller kept the GIL, neither could run.
    provider = vt._CallbackThreadProvider()
    started, answered = threading.Event(), threading.Event()

    def other_thread():
        assert started.wait(10)
        answered.set()

    def on_chunk(text):
        if text == "one":
            started.set()
            assert answered.wait(10)

    other = threading.Thread(target=other_thread)
    other.start()
    provider.complete_stream(vt.CompletionParams(), on_chunk)
    other.join()
    assert answered.is_set()


@pytest.mark.timeout(30, method="thread")
def test_python_provider_called_by_engine_code_on_a_thread_python_never_saw():
    from vantorel_engine import _testing as testing

    seen_threads = []
    other_ran = threading.Event()

    class Recording(Echo):
        def complete(self, params):
            seen_threads.append(threading.get_ident())
            # Another Python thread gets to run while the engine waits on its own thread.
            other = threading.Thread(target=other_ran.set)
            other.start()
            other.join()
            return super().complete(params)

    params = vt.CompletionParams(messages=[vt.ChatMessage(content="from a native thread")])
    answers = [testing.complete_on_native_thread(Recording(), params) for _ in range(3)]
    assert [a.message.content for a in answers] == ["from a native thread"] * 3
    assert len(seen_threads) == 3 and threading.get_ident() not in seen_threads
    assert other_ran.is_set()

    class Failing(Echo):
        def complete(self, params):
            raise LookupError("raised on the engine's thread")

    with pytest.raises(LookupError, match="engine's thread"):
        testing.complete_on_native_thread(Failing(), params)

    class Limited(Echo):
        def complete(self, params):
            raise vantorel_engine.RateLimitError("limited on the engine's thread", 1)

    with pytest.raises(RuntimeError, match="^limited on the engine's thread$"):
        testing.complete_on_native_thread(Limited(), params)


def test_tool_is_opaque():
    with pytest.raises(TypeError, match="No constructor defined"):
        vt.Tool()
    assert "opaque" in vt.Tool.__doc__.lower()


def test_engine_retries_a_python_rate_limit():
    # Without the translation the engine's rate limiter would not recognise the error.
    class Flaky(Echo):
        def __init__(self, failures):
            super().__init__()
            self.failures = failures
            self.calls = 0

        def complete(self, params):
            self.calls += 1
            if self.calls <= self.failures:
                raise vantorel_engine.RateLimitError("busy", retry_after_seconds=0)
            return completion("done")

    flaky = Flaky(2)
    wrapped = vt.RateLimitedProvider(flaky, max_retries=3, max_wait_seconds=0)
    assert wrapped.complete(vt.CompletionParams()).message.content == "done"
    assert flaky.calls == 3
    with pytest.raises(RuntimeError, match="^busy$"):
        vt.RateLimitedProvider(Flaky(5), max_retries=1, max_wait_seconds=0).complete(vt.CompletionParams())


def test_override_calling_its_base_method_takes_the_fallback_instead_of_recursing():
    class Delegating(vt.Provider):
        def complete(self, params):
            return vt.Provider.complete(self, params)

        def complete_stream(self, params, on_chunk):
            return vt.Provider.complete_stream(self, params, on_chunk)

        def get_name(self):
            return vt.Provider.get_name(self)

    provider = Delegating()
    with pytest.raises(RuntimeError, match="neither complete"):
        complete(provider, vt.CompletionParams())
    with pytest.raises(RuntimeError, match="neither complete"):
        complete_stream(provider, vt.CompletionParams(), None)
    with pytest.raises(RuntimeError, match="pure virtual"):
        get_name(provider)


def test_rate_limit_class_is_looked_up_at_each_call(monkeypatch):
    class Replacement(Exception):
        retry_after_seconds = 0

    class Once(Echo):
        calls = 0

        def complete(self, params):
            Once.calls += 1
            if Once.calls == 1:
                raise Replacement("replaced class")
            return completion("ok")

    monkeypatch.setattr(vantorel_engine, "RateLimitError", Replacement)
    wrapped = vt.RateLimitedProvider(Once(), max_retries=1, max_wait_seconds=0)
    assert wrapped.complete(vt.CompletionParams()).message.content == "ok"
    monkeypatch.undo()
    Once.calls = 0
    with pytest.raises(Replacement):
        vt.RateLimitedProvider(Once(), max_retries=1, max_wait_seconds=0).complete(vt.CompletionParams())


@pytest.mark.timeout(60, method="thread")
def test_python_provider_serves_parallel_graph_nodes_on_engine_threads():
    class Recording(Echo):
        def __init__(self):
            super().__init__()
            self.threads = []

        def complete(self, params):
            self.threads.append(threading.get_ident())
            return completion(f"{params.messages[-1].content} back")

    provider = Recording()
    names = ["a", "b", "c", "d"]
    definition = {
        "nodes": {n: {"type": "llm_call", "config": {"output_channel": f"out_{n}"}} for n in names},
        "edges": [{"from": "__start__", "to": n} for n in names] + [{"from": n, "to": "__end__"} for n in names],
    }
    engine = vt.GraphEngine.compile(definition, vt.NodeContext(provider=provider), vt.InMemoryCheckpointStore())
    engine.set_worker_count(4)
    result = engine.run(vt.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert [result.output[f"out_{n}"]["content"] for n in names] == ["hi back"] * 4
    assert len(provider.threads) == 4 and threading.get_ident() not in provider.threads


@pytest.mark.timeout(60, method="thread")
def test_python_provider_answers_an_asyncio_run_on_the_engine_thread():
    import asyncio

    class Recording(Echo):
        def __init__(self):
            super().__init__()
            self.threads = []

        def complete(self, params):
            self.threads.append(threading.get_ident())
            return completion("async answer")

    provider = Recording()
    definition = {"nodes": {"llm": {"type": "llm_call", "config": {"output_channel": "answer"}}},
                  "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}]}
    engine = vt.GraphEngine.compile(definition, vt.NodeContext(provider=provider), vt.InMemoryCheckpointStore())

    async def run():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        task = asyncio.ensure_future(ticker())
        result = await engine.run_async(vt.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
        task.cancel()
        return result, ticks

    result, ticks = asyncio.run(run())
    assert result.output["answer"]["content"] == "async answer"
    assert len(provider.threads) == 1 and provider.threads[0] != threading.get_ident()
    assert ticks > 0
