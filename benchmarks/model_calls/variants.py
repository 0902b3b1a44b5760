"""The ways to make N concurrent model calls that the benchmark compares. Each variant is a
function of (base_url, n) returning a callable that makes one batch of n calls and returns the
answers in order. Asynchronous variants keep one event loop (and what is bound to it, such as
the SDK's connection pool) for all their batches."""

import asyncio
import threading

import vantorel_engine as v


def one_call_graph():
    return {
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"llm": {"type": "llm_call"}},
        "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}],
    }


def config(i):
    return v.RunConfig(thread_id=f"t{i}", input={"messages": [{"role": "user", "content": f"q{i}"}]})


def answer_of(result):
    return result.output["messages"][-1]["content"]


def gathered_runs(engine, n):
    loop = asyncio.new_event_loop()

    async def batch():
        return await asyncio.gather(*[engine.run_async(config(i)) for i in range(n)])

    return lambda: [answer_of(r) for r in loop.run_until_complete(batch())]


def threaded_runs(engine, n):
    def batch():
        answers = [None] * n
        # Every thread is made before any call starts, so all n calls can be in flight together.
        ready = threading.Barrier(n)

        def one(i):
            ready.wait()
            answers[i] = answer_of(engine.run(config(i)))

        previous = threading.stack_size(512 * 1024)
        try:
            workers = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        finally:
            threading.stack_size(previous)
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return answers

    return batch


def builtin_engine(base_url):
    provider = v.OpenAIProvider(api_key="k", base_url=base_url, allow_insecure_loopback=True,
                                default_model="m")
    return v.GraphEngine.compile(one_call_graph(), v.NodeContext(provider=provider, model="m"))


class BlockingOpenAIProvider(v.Provider):
    """A provider written in Python on the vendor's blocking client."""

    def __init__(self, base_url):
        super().__init__()
        import openai

        self.client = openai.OpenAI(api_key="k", base_url=base_url + "/v1", max_retries=0)

    def complete(self, params):
        reply = self.client.chat.completions.create(
            model=params.model or "m",
            messages=[{"role": m.role, "content": m.content} for m in params.messages])
        answer = v.ChatCompletion()
        answer.message = v.ChatMessage(role="assistant", content=reply.choices[0].message.content)
        return answer

    def get_name(self):
        return "blocking-openai"


def python_engine(base_url):
    return v.GraphEngine.compile(one_call_graph(),
                                 v.NodeContext(provider=BlockingOpenAIProvider(base_url), model="m"))


def sdk_gather(base_url, n):
    import httpx
    import openai

    loop = asyncio.new_event_loop()
    # The SDK's own connection pool (1,000 connections, 100 kept alive); a connection may take as
    # long to open as the built-in provider's whole call may take (60 s).
    client = openai.AsyncOpenAI(api_key="k", base_url=base_url + "/v1", max_retries=0, timeout=httpx.Timeout(60.0))

    async def batch():
        replies = await asyncio.gather(*[
            client.chat.completions.create(model="m", messages=[{"role": "user", "content": f"q{i}"}])
            for i in range(n)])
        return [r.choices[0].message.content for r in replies]

    return lambda: loop.run_until_complete(batch())


VARIANTS = {
    "openai.AsyncOpenAI + gather": sdk_gather,
    "OpenAIProvider, run_async": lambda url, n: gathered_runs(builtin_engine(url), n),
    "OpenAIProvider, N threads run": lambda url, n: threaded_runs(builtin_engine(url), n),
    "Python Provider (sync SDK), run_async": lambda url, n: gathered_runs(python_engine(url), n),
    "Python Provider (sync SDK), N threads": lambda url, n: threaded_runs(python_engine(url), n),
}
