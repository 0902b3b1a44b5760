import gc
import sys
import threading
import time

import pytest

import vantorel_engine as v

from engine_graphs import chain, compile_graph


def write(channel, value):
    return [v.ChannelWrite(channel, value)]


@pytest.fixture
def log_graph(fn):
    return {
        "name": "log",
        "channels": {"log": {"reducer": "append"}},
        "nodes": {
            "a": fn(lambda i: write("log", "a")),
            "b": fn(lambda i: write("log", f"b saw {len(i.state.get('log'))}")),
        },
        "edges": chain("a", "b"),
    }


def test_run_applies_writes_and_reports(log_graph):
    engine = compile_graph(log_graph)
    result = engine.run(v.RunConfig(thread_id="t", input={"log": ["in"]}))
    assert result.output == {"log": ["in", "a", "b saw 2"]}
    assert result.execution_trace == ["a", "b"]
    assert not result.interrupted and not result.max_steps_exhausted
    assert result.checkpoint_id
    assert engine.name == "log"
    assert engine._pycheckpointstore is not None


def test_run_takes_metadata_into_the_run_context(fn):
    seen = {}

    def node(i):
        seen.update(run_id=i.ctx.run_id, trace_id=i.ctx.trace_id, thread=i.ctx.thread_id,
                    has_deadline=i.ctx.has_deadline, stream_mode=i.ctx.stream_mode)

    engine = compile_graph({"nodes": {"a": fn(node)}, "edges": chain("a")})
    engine.run(v.RunConfig(thread_id="t"), v.RunMetadata(60000, trace_id="tr", run_id="r"))
    assert seen == {"run_id": "r", "trace_id": "tr", "thread": "t", "has_deadline": True,
                    "stream_mode": 255}
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        engine.run(v.RunConfig(), {})


def test_run_stream_delivers_events_in_order_and_survives_a_failing_callback(log_graph, capfd):
    engine = compile_graph(log_graph)
    events = []
    cfg = v.RunConfig(thread_id="t", stream_mode=v.StreamMode.EVENTS)
    result = engine.run_stream(cfg, events.append)
    assert [(e.type, e.node_name) for e in events] == [
        (v.GraphEvent.Type.NODE_START, "a"), (v.GraphEvent.Type.NODE_END, "a"),
        (v.GraphEvent.Type.NODE_START, "b"), (v.GraphEvent.Type.NODE_END, "b"),
    ]
    assert events[0].data["step"] == 0  # the events outlive the run

    def explode(event):
        raise ValueError("callback broke")

    result = engine.run_stream(cfg, explode)
    assert result.output["log"] == ["a", "b saw 1"]
    assert "callback broke" in capfd.readouterr().err
    with pytest.raises(TypeError):
        engine.run_stream(cfg, None)


def test_a_values_event_carries_the_step_whose_values_it_holds(log_graph):
    events = []
    mode = v.StreamMode.EVENTS | v.StreamMode.VALUES
    compile_graph(log_graph).run_stream(v.RunConfig(thread_id="t", stream_mode=mode), events.append)
    ended = {e.node_name: e.data["step"] for e in events if e.type == v.GraphEvent.Type.NODE_END}
    values = [(e.data["step"], e.data["values"]["log"]) for e in events
              if e.type == v.GraphEvent.Type.CHANNEL_WRITE]
    assert values == [(ended["a"], ["a"]), (ended["b"], ["a", "b saw 1"])]


def test_run_stream_failure_releases_the_callback(fn):
    def broken(i):
        raise KeyError("boom")

    engine = compile_graph({"nodes": {"a": fn(broken)}, "edges": chain("a")})

    def callback(event):
        pass

    before = sys.getrefcount(callback)
    with pytest.raises(KeyError):
        engine.run_stream(v.RunConfig(thread_id="t"), callback)
    gc.collect()
    assert sys.getrefcount(callback) == before


def test_interrupt_then_resume_runs_only_the_interrupted_node(fn):
    sibling_runs = []

    def ask(i):
        if i.ctx.resume_value is None:
            raise v.NodeInterrupt("approve?", {"amount": 5})
        return write("log", f"answer {i.ctx.resume_value}")

    def sibling(i):
        sibling_runs.append(1)
        return write("log", "sibling")

    engine = compile_graph({
        "channels": {"log": {"reducer": "append"}},
        "nodes": {"sibling": fn(sibling), "ask": fn(ask), "after": fn(lambda i: write("log", "after"))},
        "edges": [{"from": "__start__", "to": "sibling"}, {"from": "__start__", "to": "ask"},
                  {"from": "ask", "to": "after"}],
    })
    paused = engine.run(v.RunConfig(thread_id="t"))
    assert paused.interrupted and paused.interrupt_node == "ask"
    assert paused.interrupt_value["value"] == {"amount": 5}

    done = engine.resume("t", "yes")
    assert done.output["log"] == ["sibling", "answer yes", "after"]
    assert len(sibling_runs) == 1

    again = engine.resume_from(v.RunConfig(thread_id="t"), paused.checkpoint_id, "no")
    assert again.output["log"] == ["sibling", "answer no", "after"]
    assert len(sibling_runs) == 1
    with pytest.raises(RuntimeError, match="not in the checkpoint store"):
        engine.resume_from(v.RunConfig(), "no-such-checkpoint")


def test_resume_needs_a_store_and_a_checkpoint(log_graph):
    with pytest.raises(RuntimeError, match="set_checkpoint_store"):
        compile_graph(log_graph, store=False).resume("t")
    with pytest.raises(RuntimeError, match="no checkpoint"):
        compile_graph(log_graph).resume("never-ran", {"x": 1})


def test_resume_adds_the_answer_to_the_messages_channel(fn):
    def ask(i):
        if i.ctx.resume_value is None:
            raise v.NodeInterrupt("name?")

    engine = compile_graph({
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"ask": fn(ask)},
        "edges": chain("ask"),
    })
    engine.run(v.RunConfig(thread_id="t"))
    result = engine.resume("t", "Ada")
    assert result.output["messages"] == [{"role": "user", "content": "Ada"}]


def test_commands_sends_and_max_steps(fn):
    def split(i):
        return v.NodeResult(sends=[v.Send("work", {"n": n}) for n in range(5)])

    def work(i):
        return write("out", i.state.get("n") * 2)

    def loop(i):
        return v.Command("loop", [v.ChannelWrite("count", (i.state.get("count") or 0) + 1)])

    engine = compile_graph({
        "channels": {"out": {"reducer": "append"}},
        "nodes": {"split": fn(split), "work": fn(work)},
        "edges": [{"from": "__start__", "to": "split"}, {"from": "work", "to": "__end__"}],
    })
    engine.set_worker_count(4)
    assert engine.run(v.RunConfig(thread_id="t")).output["out"] == [0, 2, 4, 6, 8]

    looping = compile_graph({"nodes": {"loop": fn(loop)}, "edges": chain("loop")})
    result = looping.run(v.RunConfig(thread_id="t", max_steps=3))
    assert result.max_steps_exhausted
    assert result.output["count"] == 3


def test_the_engines_output_key_is_no_channel(fn):
    # Written by a user, it made a finished run report exhaustion, or was overwritten.
    fake = {"max_steps_exhausted": True}
    engine = compile_graph({"nodes": {"a": fn(lambda i: [v.ChannelWrite("_vantorel", fake)])},
                           "edges": chain("a")})
    reserved = 'writes the channel "_vantorel", which the engine reserves'
    with pytest.raises(ValueError, match="RunConfig.input " + reserved):
        engine.run(v.RunConfig(thread_id="t", input={"_vantorel": fake}))
    with pytest.raises(ValueError, match="node 'a' " + reserved):
        engine.run(v.RunConfig(thread_id="t"))
    with pytest.raises(ValueError, match="update_state " + reserved):
        engine.update_state("t", {"_vantorel": fake})
    assert [c.step for c in engine.get_state_history("t")] == [0]


class Tagged(Exception):
    pass


class HasNodeName(Exception):
    node_name = "mine"


class BothTaken(Exception):
    node_name = "mine"
    _vantorel_node_name = "also mine"


class OwnSetattr(Exception):
    def __setattr__(self, name, value):
        raise AssertionError("the tags bypass __setattr__")


@pytest.mark.parametrize(
    "cls, node_name, alternate",
    [(Tagged, "boom", None), (HasNodeName, "mine", "boom"), (BothTaken, "mine", "also mine"),
     (OwnSetattr, "boom", None)],
)
def test_a_failed_node_raises_its_own_exception_tagged(fn, cls, node_name, alternate):
    raised = cls("node failed")

    def boom(i):
        raise raised

    engine = compile_graph({"nodes": {"boom": fn(boom)}, "edges": chain("boom")})
    policy = v.RetryPolicy()
    policy.max_retries = 1
    policy.initial_delay_ms = 1
    engine.set_node_retry_policy("boom", policy)
    with pytest.raises(cls) as caught:
        engine.run(v.RunConfig(thread_id="t"))
    assert caught.value is raised
    assert caught.value.node_name == node_name
    assert getattr(caught.value, "_vantorel_node_name", None) == alternate
    assert caught.value.attempts == 2


@pytest.mark.timeout(60)
def test_a_failed_node_cancels_its_running_sibling_and_its_error_reaches_the_caller(fn):
    sibling_waiting = threading.Event()
    seen = {}

    def broken(i):
        sibling_waiting.wait(10)
        raise Tagged("broken node")

    def slow(i):
        sibling_waiting.set()
        token = i.ctx.cancel_token
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if token is not None and token.is_cancelled():
                seen["cancelled"] = True
                return write("late", True)
            time.sleep(0.005)
        seen["cancelled"] = False
        return write("late", True)

    engine = compile_graph({
        "nodes": {"broken": fn(broken), "slow": fn(slow)},
        "edges": [{"from": "__start__", "to": "broken"}, {"from": "__start__", "to": "slow"}],
    })
    engine.set_worker_count(2)
    with pytest.raises(Tagged, match="broken node") as caught:
        engine.run(v.RunConfig(thread_id="t"))
    assert caught.value.node_name == "broken" and caught.value.attempts == 1
    assert seen == {"cancelled": True}


def test_a_built_in_node_error_is_a_tagged_runtime_error():
    engine = compile_graph({"nodes": {"llm": {"type": "llm_call"}}, "edges": chain("llm")})
    with pytest.raises(RuntimeError, match="no provider") as caught:
        engine.run(v.RunConfig(thread_id="t"))
    assert caught.value.node_name == "llm" and caught.value.attempts == 1


def test_other_python_threads_run_during_a_run(fn):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    def slow(i):
        # Spends time outside the GIL-holding Python code: the engine released it around run.
        threading.Event().wait(0.05)

    engine = compile_graph({"nodes": {"a": fn(slow)}, "edges": chain("a")})
    thread = threading.Thread(target=ticker)
    thread.start()
    engine.run(v.RunConfig(thread_id="t"))
    stop.set()
    thread.join()
    assert ticks


@pytest.mark.timeout(60)
def test_parallel_python_nodes_on_the_worker_pool_and_teardown(fn):
    class Node:
        def run(self, input):
            return [v.ChannelWrite("out", input.state.get("n"))]

    held = Node()
    refs_before = sys.getrefcount(held)
    v.NodeFactory.register_type("held_node", lambda name, config, ctx: held)
    engine = compile_graph({
        "channels": {"out": {"reducer": "append"}},
        "nodes": {"split": fn(lambda i: v.NodeResult(sends=[v.Send("h", {"n": n}) for n in range(50)])),
                  "h": {"type": "held_node"}},
        "edges": [{"from": "__start__", "to": "split"}],
    })
    engine.set_worker_count(4)
    for _ in range(5):
        assert engine.run(v.RunConfig(thread_id="t")).output["out"] == list(range(50))
    assert sys.getrefcount(held) == refs_before + 1
    del engine
    gc.collect()
    assert sys.getrefcount(held) == refs_before


@pytest.mark.timeout(60)
def test_concurrent_runs_on_one_engine_with_distinct_threads(fn):
    def count(i):
        return [v.ChannelWrite("n", (i.state.get("n") or 0) + 1)]

    engine = compile_graph({"nodes": {"a": fn(count), "b": fn(count)}, "edges": chain("a", "b")})
    engine.set_worker_count(2)
    results = {}

    def worker(k):
        results[k] = [engine.run(v.RunConfig(thread_id=f"t{k}", input={"n": k})).output["n"]
                      for _ in range(20)]

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {k: [k + 2] * 20 for k in range(8)}


def test_a_passed_deadline_or_cancelled_token_stops_the_run(log_graph):
    engine = compile_graph(log_graph)
    with pytest.raises(RuntimeError, match="deadline passed"):
        engine.run(v.RunConfig(thread_id="t"), v.RunMetadata(0))
    cfg = v.RunConfig(thread_id="t")
    cfg.cancel_token = v.CancelToken()
    cfg.cancel_token.cancel()
    with pytest.raises(RuntimeError, match="run cancelled"):
        engine.run(cfg)
