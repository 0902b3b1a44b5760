import pytest

import vantorel_engine as v


def test_run_config_defaults_and_json_input():
    cfg = v.RunConfig()
    assert (cfg.thread_id, cfg.input, cfg.max_steps) == ("", {}, 50)
    assert cfg.stream_mode == v.StreamMode.ALL and int(cfg.stream_mode) == 255
    assert cfg.resume_if_exists is False and cfg.model_token_budget == 0
    assert cfg.cancel_token is None and cfg.usage is None
    assert v.RunConfig(input=None).input is None
    assert v.RunConfig(input=[1, 2]).input == [1, 2]
    cfg.input["x"] = 1
    assert cfg.input == {} and cfg.input is not cfg.input
    cfg.input = {"x": 1}
    assert cfg.input == {"x": 1}
    cfg.model_token_budget = 2**64 - 1
    assert cfg.model_token_budget == 2**64 - 1


@pytest.mark.parametrize(
    "action",
    [lambda: v.RunConfig(max_steps=2**31),
     lambda: setattr(v.RunConfig(), "model_token_budget", -1),
     lambda: setattr(v.RunConfig(), "cancel_token", object()),
     lambda: v.RunMetadata().set_timeout_ms(-1)],
)
def test_out_of_range_values_raise_type_error(action):
    with pytest.raises(TypeError):
        action()


def test_retry_policy_defaults_and_float_precision():
    p = v.RetryPolicy()
    assert (p.max_retries, p.initial_delay_ms, p.backoff_multiplier, p.max_delay_ms,
            p.jitter_pct) == (0, 100, 2.0, 5000, 0.0)
    p.backoff_multiplier = 0.1
    assert p.backoff_multiplier == 0.10000000149011612


@pytest.mark.parametrize("field, value", [
    ("max_retries", -1), ("initial_delay_ms", -1), ("max_delay_ms", -5),
    ("backoff_multiplier", 0.0), ("backoff_multiplier", 0.5), ("backoff_multiplier", float("nan")),
    ("backoff_multiplier", float("inf")), ("jitter_pct", -1.0), ("jitter_pct", 900.0),
    ("jitter_pct", float("nan")),
])
def test_retry_policies_out_of_range_are_refused_when_installed(field, value):
    engine = v.GraphEngine.compile({"nodes": {"a": {"type": "llm_call"}},
                                    "edges": [{"from": "__start__", "to": "a"}]}, v.NodeContext())
    policy = v.RetryPolicy()
    setattr(policy, field, value)
    for install in (engine.set_retry_policy, lambda p: engine.set_node_retry_policy("a", p)):
        with pytest.raises(ValueError, match=f"RetryPolicy.{field} must be"):
            install(policy)
    edge = v.RetryPolicy()
    edge.backoff_multiplier, edge.jitter_pct = 1.0, 100.0
    engine.set_retry_policy(edge)


def test_run_metadata_deadline():
    assert not v.RunMetadata().has_deadline()
    assert v.RunMetadata(5000).has_deadline()
    m = v.RunMetadata()
    m.set_timeout_ms(10)
    m.clear_deadline()
    assert not m.has_deadline()
    for bad in (-1, 1.5, "5"):
        with pytest.raises(RuntimeError):
            v.RunMetadata(bad)
    token = v.CancelToken()
    m.budget_cancel_token = token
    token.cancel()
    assert m.budget_cancel_token.is_cancelled()


def test_usage_accumulator_and_run_result_defaults():
    acc = v.UsageAccumulator()
    snap = acc.snapshot()
    assert (snap.prompt_tokens, snap.completion_tokens, snap.total_tokens) == (0, 0, 0)
    assert repr(acc) == "<UsageAccumulator total=0>"
    r = v.RunResult()
    assert not r.interrupted and r.interrupt_node == "" and r.checkpoint_id == ""
    assert r.execution_trace == [] and not r.max_steps_exhausted
    usage = r.usage
    del r
    usage.total_tokens = 7  # the view keeps its result alive
    assert usage.total_tokens == 7


def test_engine_configuration_surface(fn):
    from engine_graphs import chain, compile_graph

    engine = compile_graph({"nodes": {"a": fn(lambda i: None)}, "edges": chain("a")})
    assert engine.get_store() is None
    store = v.InMemoryStore()
    engine.set_store(store)
    assert engine.get_store() is store and engine._pystore is store
    engine.set_store(None)
    assert engine.get_store() is None and engine._pystore is None
    with pytest.raises(RuntimeError):
        engine.set_store(42)
    for bad in (-1, 2.0):
        with pytest.raises(TypeError):
            engine.set_worker_count(bad)
    engine.set_worker_count(0)
    with pytest.raises(TypeError):
        engine.set_retry_policy(None)
    assert list(engine.node_cache_stats()) == ["size", "hits", "misses", "evictions", "max_entries"]
    with pytest.raises(AttributeError):
        engine.name = "x"
    with pytest.raises(TypeError):
        v.GraphEngine()
    with pytest.raises(TypeError, match=r"(?s)^compile\(\): incompatible function arguments.*"
                                        r"\(definition: object, ctx: object, store: object"):
        v.GraphEngine.compile({}, None)
    engine.extra = 1
    assert engine.extra == 1
