"""Controlled dispatch: journaled provider calls, the interposition controller, the strict
profile, and llm_call routed through them against a loopback OpenAI-compatible server."""

import gc
import sqlite3
import threading

import pytest

from openai_loopback import OpenAILoopback
from rc_helpers import OWNER, artifact, window_epoch

import vantorel_engine as v

S = v.ProviderDispatchState


class CountingProvider(v.Provider):
    def __init__(self, fail=None):
        super().__init__()
        self.calls = 0
        self.fail = fail

    def complete(self, params):
        self.calls += 1
        if self.fail:
            raise RuntimeError(self.fail)
        reply = v.ChatCompletion()
        reply.message = v.ChatMessage(role="assistant", content=f"reply {self.calls}")
        return reply

    def get_name(self):
        return "counting"


class PyJournal(v.DurableProviderDispatchReceiptStore):
    """A Python journal over an in-memory one; the engine calls it from its own threads."""

    def __init__(self):
        super().__init__()
        self.inner = v.InMemoryProviderDispatchReceiptStore()

    def persist(self, receipt):
        return self.inner.persist(receipt)

    def state(self, dispatch_id):
        return self.inner.state(dispatch_id)

    def settle(self, dispatch_id, outcome):
        return self.inner.settle(dispatch_id, outcome)

    def outcome(self, dispatch_id, receipt_id):
        return self.inner.outcome(dispatch_id, receipt_id)


def params(text="hi"):
    return v.CompletionParams(model="m", messages=[v.ChatMessage(role="user", content=text)])


@pytest.fixture
def assembly():
    store = v.InMemoryContextStore()
    epoch = window_epoch(store, 2)
    _, receipt = v.RuntimeTurnAssembler(store).assemble(OWNER, epoch, params())
    return receipt


def test_dispatch_journals_and_never_repeats_a_settled_call(assembly, dispatch_store):
    provider = CountingProvider()
    cp = v.ControlledProvider(provider, dispatch_store, "binding-1")
    first = cp.dispatch("d1", assembly, params())
    assert dispatch_store.state("d1") == S.Succeeded
    again = cp.dispatch("d1", assembly, params())
    assert provider.calls == 1 and again.message.content == first.message.content
    assert again is not first
    # The journal kept the reply: another object on it answers without a second call.
    other = v.ControlledProvider(provider, dispatch_store, "binding-1").dispatch("d1", assembly, params())
    assert provider.calls == 1 and other.message.content == first.message.content
    assert dispatch_store.outcome("d1", "").state == S.Succeeded


class ToolCalling(v.Provider):
    def __init__(self):
        super().__init__()
        self.calls = 0

    def complete(self, params):
        self.calls += 1
        reply = v.ChatCompletion()
        reply.message = v.ChatMessage(role="assistant", content="",
                                      tool_calls=[v.ToolCall(id="c1", name="add", arguments='{"a": 1}')])
        reply.stop_reason = "tool_calls"
        reply.usage.prompt_tokens, reply.usage.completion_tokens, reply.usage.total_tokens = 11, 4, 15
        return reply

    def get_name(self):
        return "tools"


def test_kept_reply_is_the_whole_reply_and_a_store_without_one_refuses(assembly, tmp_path):
    path = str(tmp_path / "d.db")
    provider = ToolCalling()
    first = v.ControlledProvider(provider, v.SQLiteProviderDispatchReceiptStore(path), "b").dispatch(
        "d1", assembly, params())
    again = v.ControlledProvider(provider, v.SQLiteProviderDispatchReceiptStore(path), "b").dispatch(
        "d1", assembly, params())
    assert provider.calls == 1

    def whole(reply):
        m, u = reply.message, reply.usage
        return (m.role, m.content, [(c.id, c.name, c.arguments) for c in m.tool_calls],
                reply.stop_reason, u.prompt_tokens, u.completion_tokens, u.total_tokens)

    assert whole(again) == whole(first)
    # A Python store that keeps no reply: served by the object that made it, refused by another
    # rather than paid twice.
    journal = PyJournal()
    v.ControlledProvider(provider, journal, "b").dispatch("d2", assembly, params())
    with pytest.raises(RuntimeError, match="already succeeded.*reply was not kept"):
        v.ControlledProvider(provider, journal, "b").dispatch("d2", assembly, params())
    assert provider.calls == 2


class Keeping(PyJournal):
    """Keeps replies by dispatch id alone, as a simple Python store may."""

    def __init__(self):
        super().__init__()
        self.replies = {}

    def settle_with_reply(self, dispatch_id, outcome, reply):
        self.replies[dispatch_id] = reply
        return self.inner.settle(dispatch_id, outcome)

    def reply(self, dispatch_id, receipt_id):
        return self.replies.get(dispatch_id)


def test_python_store_keeps_replies_through_its_own_methods(assembly):
    journal, provider = Keeping(), CountingProvider()
    first = v.ControlledProvider(provider, journal, "b").dispatch("d1", assembly, params())
    again = v.ControlledProvider(provider, journal, "b").dispatch("d1", assembly, params())
    assert provider.calls == 1 and again.message.content == first.message.content == "reply 1"
    # A kept reply the outcome does not vouch for is refused, not served and not paid again.
    journal.replies["d1"] = journal.replies["d1"].replace("reply 1", "forged")
    with pytest.raises(RuntimeError, match="does not vouch for"):
        v.ControlledProvider(provider, journal, "b").dispatch("d1", assembly, params())
    assert provider.calls == 1


JOURNALS = {
    "memory": lambda path: v.InMemoryProviderDispatchReceiptStore(),
    "sqlite": lambda path: v.SQLiteProviderDispatchReceiptStore(path),
    "python": lambda path: PyJournal(),  # keeps no reply: only the object that made it answers
    "python-keeping": lambda path: Keeping(),
}


@pytest.mark.parametrize("kind", JOURNALS)
def test_a_dispatch_id_answers_only_the_request_it_was_made_for(assembly, tmp_path, kind):
    journal, provider = JOURNALS[kind](str(tmp_path / "d.db")), CountingProvider()
    cp = v.ControlledProvider(provider, journal, "b")
    cp.dispatch("d1", assembly, params("hi"))
    for asker in (cp, v.ControlledProvider(provider, journal, "b")):
        with pytest.raises(RuntimeError, match="already succeeded.*for another request"):
            asker.dispatch("d1", assembly, params("something else"))
    assert provider.calls == 1


@pytest.mark.parametrize("first_streamed", [True, False], ids=["streamed-first", "whole-first"])
@pytest.mark.parametrize("kind", JOURNALS)
def test_streamed_and_whole_forms_of_a_request_share_its_one_reply(assembly, tmp_path, kind, first_streamed):
    journal, provider = JOURNALS[kind](str(tmp_path / "d.db")), CountingProvider()
    cp = v.ControlledProvider(provider, journal, "b")
    first = cp.dispatch("d1", assembly, params(), stream=first_streamed, on_chunk=lambda chunk: None)
    asker = cp if kind == "python" else v.ControlledProvider(provider, journal, "b")
    again = asker.dispatch("d1", assembly, params(), stream=not first_streamed, on_chunk=lambda chunk: None)
    assert provider.calls == 1 and again.message.content == first.message.content


class Answering(PyJournal):
    """Answers one operation with a value outside its enumeration."""

    def __init__(self, operation, value):
        super().__init__()
        self.operation, self.value = operation, value

    def persist(self, receipt):
        result = self.inner.persist(receipt)
        return self.value if self.operation == "persist" else result

    def state_of(self, binding, dispatch_id):
        return self.value if self.operation == "state" else self.inner.state(dispatch_id)

    def settle(self, dispatch_id, outcome):
        result = self.inner.settle(dispatch_id, outcome)
        return self.value if self.operation == "settle" else result


@pytest.mark.parametrize("operation,value,called", [
    ("persist", v.ProviderDispatchReceiptPutResult(9), 0),
    ("state", v.ProviderDispatchState(9), 0),
    ("settle", v.ProviderDispatchOutcomePutResult(9), 1),
])
def test_store_answer_outside_its_enumeration_stops_the_dispatch(assembly, operation, value, called):
    provider = CountingProvider()
    with pytest.raises(RuntimeError, match="answered 9 to .*no Provider\\w+ member"):
        v.ControlledProvider(provider, Answering(operation, value), "b").dispatch("d1", assembly, params())
    assert provider.calls == called


def test_failed_call_is_settled_failed_and_final(assembly, dispatch_store):
    cp = v.ControlledProvider(CountingProvider(fail="upstream down"), dispatch_store, "b")
    with pytest.raises(RuntimeError, match="upstream down"):
        cp.dispatch("d1", assembly, params())
    assert dispatch_store.state("d1") == S.Failed
    assert "upstream down" in dispatch_store.outcome("d1", "").error
    with pytest.raises(RuntimeError, match="already failed"):
        cp.dispatch("d1", assembly, params())


def test_pending_dispatch_needs_reconciliation_and_is_not_resent(assembly, dispatch_store):
    from rc_helpers import dispatch_receipt
    dispatch_store.persist(dispatch_receipt("d1", binding="b"))
    provider = CountingProvider()
    with pytest.raises(RuntimeError, match="AdmittedPending.*not sent again"):
        v.ControlledProvider(provider, dispatch_store, "b").dispatch("d1", assembly, params())
    assert provider.calls == 0


def test_argument_errors_and_stream_flag(assembly):
    store = v.InMemoryProviderDispatchReceiptStore()
    cp = v.ControlledProvider(CountingProvider(), store, "b")
    assert not isinstance(cp, v.Provider)
    with pytest.raises(TypeError):
        v.NodeContext(provider=cp)
    with pytest.raises(TypeError):
        cp.dispatch("d", assembly, params(), stream=True, on_chunk=5)
    with pytest.raises(AttributeError):
        cp.extra = 1
    seen = []
    cp.dispatch("d", assembly, params(), stream=False, on_chunk=seen.append)
    assert seen == []
    with pytest.raises(ValueError, match="binding identity"):
        v.ControlledProvider(CountingProvider(), store, "")


def test_dispatch_lets_python_threads_run_during_a_network_call(assembly):
    # The loopback server is Python code on another thread: holding the GIL through the HTTP call
    # would deadlock here.
    with OpenAILoopback() as server:
        provider = v.OpenAIProvider(api_key="k", base_url=server.url, allow_insecure_loopback=True)
        cp = v.ControlledProvider(provider, v.InMemoryProviderDispatchReceiptStore(), "openai")
        chunks = []
        reply = cp.dispatch("d1", assembly, params(), stream=True, on_chunk=chunks.append)
    assert reply.message.content == "hello from loopback"
    assert "".join(chunks) == "hello from loopback" and len(chunks) == 3


# --- controller ---------------------------------------------------------------------------------


def controller_for(provider, context_store, dispatch_store, **kw):
    return v.RuntimeInterpositionController(provider, context_store, dispatch_store, "binding-1", **kw)


def test_controller_assembles_journals_and_needs_an_epoch():
    store = v.InMemoryContextStore()
    note = artifact("remember the milk")
    epoch = window_epoch(store, 2, [note])
    journal = v.InMemoryProviderDispatchReceiptStore()
    with OpenAILoopback() as server:
        provider = v.OpenAIProvider(api_key="k", base_url=server.url, allow_insecure_loopback=True)
        ctl = controller_for(provider, store, journal)
        assert ctl.active is False
        with pytest.raises(RuntimeError, match="activate"):
            ctl.invoke(params())
        ctl.activate(OWNER, epoch)
        assert ctl.active is True
        with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'function'"):
            ctl.invoke(params(), 5)
        p = params("latest")
        reply = ctl.invoke(p)
        ctl.clear()
        assert ctl.active is False
    assert reply.message.content == "hello from loopback"
    assert len(p.messages) == 1  # the caller's parameters are untouched
    sent = [m["content"] for m in server.requests[0]["messages"]]
    assert sent == ["message 1", "message 2", "remember the milk", "latest"]


def test_controller_budget_blocks_before_any_dispatch():
    store = v.InMemoryContextStore()
    epoch = window_epoch(store, 3)
    provider = CountingProvider()
    ctl = controller_for(provider, store, v.InMemoryProviderDispatchReceiptStore(), max_input_tokens=5)
    ctl.activate(OWNER, epoch)
    with pytest.raises(v.ContextBudgetBlocked):
        ctl.invoke(params())
    assert provider.calls == 0


def test_controller_argument_conversions():
    store, journal = v.InMemoryContextStore(), v.InMemoryProviderDispatchReceiptStore()
    controller_for(CountingProvider(), store, journal, max_input_tokens=2**64 - 1)
    for bad in (-1, 2**64, 1.5):
        with pytest.raises(TypeError):
            controller_for(CountingProvider(), store, journal, max_input_tokens=bad)
    ctl = controller_for(CountingProvider(), store, journal)
    with pytest.raises(TypeError):
        ctl.activate(owner_id=OWNER, epoch=None)
    ctl.set_hook_runtime(None)


# --- the graph engine --------------------------------------------------------------------------

AGENT = {
    "name": "agent",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"model": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": v.START_NODE, "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [{"from": "model", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": v.END_NODE}}],
}


class Adder:
    def get_definition(self):
        return v.ChatTool(name="add", description="Adds a and b", parameters={"type": "object"})

    def execute(self, args):
        return str(args["a"] + args["b"])

    def get_name(self):
        return "add"


def agent_answer(body):
    if body["messages"][-1]["role"] == "tool":
        return ("the sum is " + body["messages"][-1]["content"], None)
    return ("", [("add", {"a": 2, "b": 3})])


def hook_def(target, phase):
    data = v.HookDefinitionData()
    data.definition_id = f"{target}-{phase.name}"
    data.target_id = target
    data.phase = phase
    return v.HookDefinition.create(data)


def compile_agent(provider):
    ctx = v.NodeContext(provider=provider, model="m")
    ctx._pytools = [Adder()]
    return v.GraphEngine.compile(AGENT, ctx, v.InMemoryCheckpointStore())


def settled_rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT dispatch_id, outcome_state FROM vantorel_dispatch_receipts").fetchall()


@pytest.mark.parametrize("attach", ["controller", "profile"])
def test_agent_loop_dispatches_every_model_call_through_the_controller(tmp_path, attach):
    context_store = v.SQLiteContextStore(str(tmp_path / "context.db"))
    journal_path = str(tmp_path / "dispatch.db")
    journal = v.SQLiteProviderDispatchReceiptStore(journal_path)
    note = artifact("house rule: answer briefly")
    epoch = window_epoch(context_store, 2, [note])
    seen = []
    runtime = v.create_hook_runtime(
        [hook_def("rec", v.HookPhase.BeforeProviderRequest), hook_def("rec", v.HookPhase.AfterProviderResponse)],
        {"rec": lambda i, event_type, data: seen.append((event_type, data))})
    with OpenAILoopback(agent_answer) as server:
        provider = v.OpenAIProvider(api_key="k", base_url=server.url, allow_insecure_loopback=True)
        engine = compile_agent(provider)
        if attach == "controller":
            ctl = controller_for(provider, context_store, journal)
            ctl.set_hook_runtime(runtime)
            engine.set_runtime_interposition(ctl)
        else:
            ctl = v.StrictRuntimeProfile(provider, context_store, journal, runtime, "binding-1", 0)
            ctl.attach(engine)
        ctl.activate(OWNER, epoch)
        result = engine.run(v.RunConfig(thread_id="t1",
                                        input={"messages": [{"role": "user", "content": "add 2 and 3"}]}))
        assert result.output["messages"][-1]["content"] == "the sum is 5"
        assert len(server.requests) == 2
        for request in server.requests:
            contents = [m.get("content") for m in request["messages"]]
            assert contents[:2] == ["message 1", "message 2"]
            assert "house rule: answer briefly" in contents
        rows = settled_rows(journal_path)
        assert len(rows) == 2 and all(state == int(S.Succeeded) for _, state in rows)
        events = [e for e, _ in seen]
        assert events == ["BeforeProviderRequest", "AfterProviderResponse"] * 2
        assert "house rule: answer briefly" in [m["content"] for m in seen[0][1]["messages"]]

        # None restores direct calls: no new receipts, no epoch context.
        engine.set_runtime_interposition(None)
        server.requests.clear()
        engine.run(v.RunConfig(thread_id="t2", input={"messages": [{"role": "user", "content": "again"}]}))
        assert len(settled_rows(journal_path)) == 2
        assert [m.get("content") for m in server.requests[0]["messages"]][0] == "again"


def test_profile_needs_durable_stores_and_keeps_them(tmp_path):
    runtime = v.create_hook_runtime([], {})
    ctx_store = v.SQLiteContextStore(str(tmp_path / "c.db"))
    journal = v.SQLiteProviderDispatchReceiptStore(str(tmp_path / "d.db"))
    with pytest.raises(TypeError):
        v.StrictRuntimeProfile(CountingProvider(), v.InMemoryContextStore(), journal, runtime, "b", 0)
    with pytest.raises(TypeError):
        v.StrictRuntimeProfile(CountingProvider(), ctx_store, v.InMemoryProviderDispatchReceiptStore(),
                               runtime, "b", 0)
    with pytest.raises(TypeError):
        v.StrictRuntimeProfile(CountingProvider(), ctx_store, journal, runtime, "b")
    provider = CountingProvider()
    profile = v.StrictRuntimeProfile(provider, ctx_store, journal, runtime, "b", 0)
    assert profile.context_store is ctx_store and profile.dispatch_store is journal
    assert profile.hooks is runtime
    ctl = profile.interposition
    assert isinstance(ctl, v.RuntimeInterpositionController)
    assert "Invoke through this profile's strict context, Hook, and receipt boundary." in \
        v.StrictRuntimeProfile.invoke.__doc__
    epoch = window_epoch(ctx_store, 1)
    profile.activate(OWNER, epoch)
    del profile
    assert ctl.active is True
    assert ctl.invoke(params()).message.content == "reply 1"


def test_profile_controller_outlives_a_profile_built_from_python_objects(tmp_path):
    ctx_store = v.SQLiteContextStore(str(tmp_path / "c.db"))
    epoch = window_epoch(ctx_store, 1)
    # Nothing but the profile holds the Python provider and journal.
    profile = v.StrictRuntimeProfile(CountingProvider(), ctx_store, PyJournal(),
                                     v.create_hook_runtime([], {}), "b", 0)
    profile.activate(OWNER, epoch)
    ctl = profile.interposition
    del profile
    gc.collect()
    assert ctl.invoke(params()).message.content == "reply 1"


def test_threads_share_one_controller_with_python_stores_and_hooks():
    store = v.InMemoryContextStore()
    epoch = window_epoch(store, 2)
    journal = PyJournal()
    provider = CountingProvider()
    ctl = controller_for(provider, store, journal)
    seen = []
    ctl.set_hook_runtime(v.create_hook_runtime(
        [hook_def("rec", v.HookPhase.BeforeProviderRequest)], {"rec": lambda *a: seen.append(1)}))
    ctl.activate(OWNER, epoch)
    errors = []

    def worker(n):
        try:
            for i in range(10):
                chunks = []
                ctl.invoke(params(f"{n}-{i}"), chunks.append)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == [] and provider.calls == 60 and len(seen) == 60


class ThreadRecordingJournal(PyJournal):
    """Records the thread of every engine call."""

    def __init__(self):
        super().__init__()
        self.threads = set()

    def persist(self, receipt):
        self.threads.add(threading.get_ident())
        return super().persist(receipt)

    def state_of(self, binding, dispatch_id):
        self.threads.add(threading.get_ident())
        return super().state(dispatch_id)

    def settle(self, dispatch_id, outcome):
        self.threads.add(threading.get_ident())
        return super().settle(dispatch_id, outcome)


class MarkNode:
    """Records the thread the run loop runs it on: the runtime's thread in an asynchronous run."""

    threads = set()

    def __init__(self, name):
        self.name = name

    def run(self, input):
        MarkNode.threads.add(threading.get_ident())
        return []

    def get_name(self):
        return self.name


v.NodeFactory.register_type("rc_thread_mark", lambda name, config, ctx: MarkNode(name))


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_async_runs_call_their_stores_off_the_runtime_thread(tmp_path):
    import asyncio

    graph = {"name": "g", "channels": {"messages": {"reducer": "append"}},
             "nodes": {"mark": {"type": "rc_thread_mark"}, "model": {"type": "llm_call"}},
             "edges": [{"from": v.START_NODE, "to": "mark"}, {"from": "mark", "to": "model"},
                       {"from": "model", "to": v.END_NODE}]}
    provider = CountingProvider()
    engine = v.GraphEngine.compile(graph, v.NodeContext(provider=provider, model="m"), v.InMemoryCheckpointStore())
    context_store = v.SQLiteContextStore(str(tmp_path / "c.db"))
    journal = ThreadRecordingJournal()
    ctl = controller_for(provider, context_store, journal)
    ctl.activate(OWNER, window_epoch(context_store, 2))
    engine.set_runtime_interposition(ctl)
    MarkNode.threads.clear()
    for round_ in range(3):
        configs = [v.RunConfig(thread_id=f"t{n}-{round_}", input={"messages": [{"role": "user", "content": "hi"}]})
                   for n in range(20)]
        results = await asyncio.gather(*(engine.run_async(c) for c in configs))
        assert all(r.output["messages"][-1]["content"].startswith("reply ") for r in results)
    assert len(MarkNode.threads) == 1 and provider.calls == 60
    assert journal.threads and not journal.threads & MarkNode.threads


@pytest.mark.parametrize("missing", ["persist", "settle"])
def test_a_python_journal_without_a_required_method_fails_the_dispatch_cleanly(assembly, missing):
    # The engine calls the journal with the GIL released around the dispatch; the missing method
    # must still be reported as an error, not take the process down.
    def __init__(self):
        v.DurableProviderDispatchReceiptStore.__init__(self)
        self.inner = v.InMemoryProviderDispatchReceiptStore()

    methods = {name: PyJournal.__dict__[name] for name in ("persist", "state", "settle", "outcome") if name != missing}
    Lacking = type("Lacking", (v.DurableProviderDispatchReceiptStore,), {"__init__": __init__, **methods})
    journal = Lacking()
    provider = CountingProvider()
    with pytest.raises(RuntimeError, match=f'pure virtual function "DurableProviderDispatchReceiptStore::{missing}"'):
        v.ControlledProvider(provider, journal, "b").dispatch("d1", assembly, params())
    assert provider.calls == (0 if missing == "persist" else 1)
