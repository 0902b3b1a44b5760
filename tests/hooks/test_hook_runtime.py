"""create_hook_runtime with Python callbacks, and the hooks a graph run fires."""

import asyncio
import gc
import threading
import time
import warnings

import pytest

import vantorel_engine as v
from hook_helpers import definition, user_turn

P = v.HookPhase


class Recorder:
    """A hook callback that records (name, input, event type, data) and optionally raises."""

    def __init__(self, calls, name, fail=None):
        self.calls, self.name, self.fail = calls, name, fail

    def __call__(self, hook_input, event_type, data):
        self.calls.append((self.name, hook_input, event_type, data))
        if self.fail is not None:
            raise self.fail


def test_timeout_is_checked_before_callbacks():
    with pytest.raises(ValueError, match="Hook timeout_ms must be positive"):
        v.create_hook_runtime([], {}, 0)
    with pytest.raises(ValueError, match="Hook timeout_ms must be positive"):
        v.create_hook_runtime([definition("missing", P.RunFailed)], {}, timeout_ms=0)
    assert isinstance(v.create_hook_runtime([], {}, 1), v.HookRuntime)
    for bad in (-1, 1.5, "10"):
        with pytest.raises(TypeError):
            v.create_hook_runtime([], {}, bad)
    with pytest.raises(TypeError):
        v.HookRuntime()


def test_missing_callback_names_the_first_target_in_list_order():
    defs = [definition("b", P.RunFailed), definition("a", P.RunFailed)]
    with pytest.raises(ValueError, match="Missing Python Hook callback for target: b"):
        v.create_hook_runtime(defs, {})
    with pytest.raises(TypeError):
        v.create_hook_runtime(defs, [("a", print)])
    with pytest.raises(TypeError):
        v.create_hook_runtime("abc", {})


def test_duplicate_definition_ids_are_rejected_by_the_registry():
    defs = [definition("a", P.RunFailed, "same"), definition("a", P.RunCancelled, "same")]
    with pytest.raises(ValueError, match="already admitted"):
        v.create_hook_runtime(defs, {"a": print})


def test_shared_target_gets_the_union_of_capabilities_and_highest_effect():
    defs = [
        definition("t", P.RunFailed, "one", required_capabilities={"a"},
                   effect=v.ToolEffectClass.ReadOnly),
        definition("t", P.RunCancelled, "two", required_capabilities={"b", "c"},
                   effect=v.ToolEffectClass.WorkspaceWrite),
    ]
    # The registry admits each definition only if the target's contract covers it.
    assert v.create_hook_runtime(defs, {"t": print})


def test_tool_calls_fire_before_and_after_hooks(agent):
    engine, log = agent()
    calls = []
    defs = [
        definition("before", P.BeforeToolExecution),
        definition("after", P.AfterToolExecution, input_mapper=_pointer("/output")),
    ]
    engine.set_hook_runtime(v.create_hook_runtime(
        defs, {"before": Recorder(log, "before"), "after": Recorder(log, "after")}))
    result = engine.run(user_turn())
    assert [entry[0] for entry in log] == ["before", "tool", "after"]
    _, before_input, event_type, data = log[0]
    assert event_type == "BeforeToolExecution"
    assert data["tool"] == "add" and data["arguments"] == {"a": 2, "b": 3}
    assert data["tool_call_id"] == "call-0" and data["node"] == "tools"
    assert before_input == data  # the empty pointer maps the whole event data
    assert log[2][1] == "5" and log[2][3]["output"] == "5"
    assert result.output["messages"][-1]["content"] == "5"


def _pointer(pointer):
    mapper = v.HookInputMapper()
    mapper.json_pointer = pointer
    return mapper


def test_every_run_phase_fires_in_order(agent):
    engine, _ = agent()
    seen = []
    phases = [P.MessageAdmitted, P.BeforeProviderRequest, P.AfterProviderResponse,
              P.BeforeToolExecution, P.AfterToolExecution, P.CheckpointPublished,
              P.BeforeTerminalPublication]
    defs = [definition("rec", phase) for phase in phases]
    engine.set_hook_runtime(v.create_hook_runtime(
        defs, {"rec": lambda i, event_type, d: seen.append(event_type)}))
    engine.run(user_turn())
    assert seen[0] == "MessageAdmitted" and seen[-1] == "BeforeTerminalPublication"
    order = [e for e in seen if e != "CheckpointPublished"]
    assert order[1:-1] == ["BeforeProviderRequest", "AfterProviderResponse",
                           "BeforeToolExecution", "AfterToolExecution",
                           "BeforeProviderRequest", "AfterProviderResponse"]
    assert "CheckpointPublished" in seen


def _equals(pointer, value):
    p = v.HookPredicate()
    p.kind, p.field, p.pointer, p.value = (
        v.HookPredicateKind.Equals, v.RuntimeEventField.DataPointer, pointer, value)
    return p


def test_predicates_select_events_and_templates_shape_input(agent):
    engine, log = agent(calls=[("add", {"a": 1, "b": 1}), ("add", {"a": 5, "b": 5})])
    mapper = v.HookInputMapper()
    mapper.kind = v.HookInputMapperKind.Template
    mapper.value_template = {"a": "{{data/arguments/a}}", "kind": "{{type}}", "fixed": [1]}
    defs = [definition("big", P.BeforeToolExecution, predicate=_equals("/arguments/a", 5),
                       input_mapper=mapper)]
    engine.set_hook_runtime(v.create_hook_runtime(defs, {"big": Recorder(log, "big")}))
    engine.run(user_turn())
    hooked = [entry for entry in log if entry[0] == "big"]
    assert [entry[1] for entry in hooked] == [
        {"a": 5, "kind": "BeforeToolExecution", "fixed": [1]}]


@pytest.mark.parametrize("mode, blocked", [
    (v.HookFailureMode.FailClosed, True),
    (v.HookFailureMode.Continue, False),
])
def test_a_raising_hook_blocks_only_when_it_fails_closed(agent, mode, blocked):
    engine, log = agent()
    defs = [definition("guard", P.BeforeToolExecution, failure_mode=mode)]
    engine.set_hook_runtime(v.create_hook_runtime(
        defs, {"guard": Recorder(log, "guard", fail=PermissionError("tool not allowed"))}))
    if blocked:
        with pytest.raises(v.HookBoundaryBlocked) as caught:
            engine.run(user_turn())
        message = str(caught.value)
        assert "guard" in message and "PermissionError: tool not allowed" in message
        assert not any(entry[0] == "tool" for entry in log)  # the tool never ran
        assert not isinstance(caught.value, RuntimeError)
    else:
        assert engine.run(user_turn()).output["messages"][-1]["content"] == "5"
        assert any(entry[0] == "tool" for entry in log)


@pytest.mark.parametrize("idempotency, attempts", [
    (v.HookIdempotency.Idempotent, 2),
    (v.HookIdempotency.NonIdempotent, 1),
])
def test_failed_attempts_are_retried_only_for_idempotent_hooks(agent, idempotency, attempts):
    engine, log = agent()
    defs = [definition("guard", P.BeforeToolExecution, idempotency=idempotency)]
    engine.set_hook_runtime(v.create_hook_runtime(
        defs, {"guard": Recorder(log, "guard", fail=ValueError("no"))}))
    with pytest.raises(v.HookBoundaryBlocked, match=f"after attempt {attempts}"):
        engine.run(user_turn())
    assert [entry[0] for entry in log] == ["guard"] * attempts


def test_observational_hooks_never_block(agent):
    engine, log = agent()
    defs = [definition("watch", P.BeforeToolExecution,
                       delivery=v.HookDelivery.DurableObservational)]
    engine.set_hook_runtime(v.create_hook_runtime(
        defs, {"watch": Recorder(log, "watch", fail=RuntimeError("down"))}))
    assert engine.run(user_turn()).output["messages"][-1]["content"] == "5"


def test_a_hook_that_overruns_its_timeout_blocks(agent):
    engine, log = agent()
    defs = [definition("slow", P.BeforeToolExecution,
                       idempotency=v.HookIdempotency.NonIdempotent)]
    engine.set_hook_runtime(v.create_hook_runtime(
        defs, {"slow": lambda *args: time.sleep(0.05)}, timeout_ms=1))
    with pytest.raises(v.HookBoundaryBlocked, match="timed out"):
        engine.run(user_turn())
    assert not any(entry[0] == "tool" for entry in log)


def test_completed_invocations_are_not_repeated_for_the_same_run(agent):
    engine, _ = agent()
    seen = []
    defs = [definition("once", P.MessageAdmitted)]
    engine.set_hook_runtime(v.create_hook_runtime(defs, {"once": lambda *a: seen.append(1)}))
    metadata = v.RunMetadata()
    metadata.run_id = "run-1"
    engine.run(user_turn(thread_id="a"), metadata)
    engine.run(user_turn(thread_id="a"), metadata)  # the same event of the same run
    assert len(seen) == 1
    engine.run(user_turn(thread_id="a"))  # a new run id: a new invocation
    assert len(seen) == 2


def test_callbacks_are_looked_up_at_each_execution(agent):
    engine, log = agent()
    callbacks = {"guard": Recorder(log, "first")}
    defs = [definition("guard", P.BeforeToolExecution)]
    engine.set_hook_runtime(v.create_hook_runtime(defs, callbacks))
    callbacks["guard"] = Recorder(log, "second")
    engine.run(user_turn(thread_id="a"))
    assert [e[0] for e in log if e[0] != "tool"] == ["second"]
    del callbacks["guard"]
    with pytest.raises(v.HookBoundaryBlocked, match="KeyError"):
        engine.run(user_turn(thread_id="b"))


class _Awaitable:
    def __await__(self):
        yield


async def _async_guard(*args):
    raise PermissionError("denied")


@pytest.mark.parametrize("mode", [v.HookFailureMode.FailClosed, v.HookFailureMode.Continue])
@pytest.mark.parametrize("target", [_async_guard, lambda *args: _Awaitable()])
def test_a_target_that_returns_an_awaitable_has_not_run(agent, mode, target):
    engine, log = agent()
    defs = [definition("guard", P.BeforeToolExecution, failure_mode=mode),
            definition("plain", P.AfterToolExecution)]
    engine.set_hook_runtime(v.create_hook_runtime(defs, {"guard": target,
                                                         "plain": lambda *a: "ignored"}))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a coroutine left unawaited would warn
        if mode == v.HookFailureMode.FailClosed:
            with pytest.raises(v.HookBoundaryBlocked, match="must be plain callables"):
                engine.run(user_turn())
            assert not any(entry[0] == "tool" for entry in log)
        else:
            # The failure is passed over, and a plain target's return value is ignored.
            assert engine.run(user_turn()).output["messages"][-1]["content"] == "5"
        gc.collect()


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("phase, tool_ran", [
    (P.MessageAdmitted, False),
    (P.BeforeToolExecution, False),
    (P.AfterToolExecution, True),
])
def test_interrupt_and_exit_in_a_continue_hook_stop_the_run(agent, stop, phase, tool_ran):
    engine, log = agent()
    retry = v.RetryPolicy()
    retry.max_retries, retry.initial_delay_ms = 3, 0
    engine.set_node_retry_policy("tools", retry)
    calls = []
    defs = [definition("h", phase, failure_mode=v.HookFailureMode.Continue)]
    engine.set_hook_runtime(v.create_hook_runtime(defs, {"h": Recorder(calls, "h", fail=stop())}))
    with pytest.raises(stop):
        engine.run(user_turn())
    assert len(calls) == 1  # neither the hook's retry nor the node's
    assert any(entry[0] == "tool" for entry in log) == tool_ran


@pytest.mark.parametrize("change", [
    lambda d: setattr(d, "phase", P(200)),
    lambda d: setattr(d, "definition_id", ""),
    lambda d: setattr(d, "delivery", v.HookDelivery(7)),
    lambda d: setattr(d.predicate, "kind", v.HookPredicateKind(9)),
])
def test_a_definition_changed_after_creation_is_not_admitted(agent, change):
    engine, log = agent()
    guard = definition("guard", P.BeforeToolExecution)
    change(guard.data)
    with pytest.raises(ValueError, match="changed after it was created"):
        v.create_hook_runtime([guard], {"guard": Recorder([], "guard", fail=PermissionError())})


def test_runtime_keeps_working_after_its_python_object_is_dropped(agent):
    engine, log = agent()
    engine.set_hook_runtime(v.create_hook_runtime(
        [definition("b", P.BeforeToolExecution)], {"b": Recorder(log, "b")}))
    gc.collect()
    engine.run(user_turn())
    assert log[0][0] == "b"
    engine.set_hook_runtime(None)
    log.clear()
    engine.run(user_turn(thread_id="t2"))
    assert [entry[0] for entry in log] == ["tool"]


def test_failed_runs_tell_their_hooks_and_keep_their_own_error(agent):
    engine, _ = agent(calls=[("add", {"a": 1})])  # the tool raises KeyError on "b"
    seen = []
    defs = [definition("failed", P.RunFailed)]
    engine.set_hook_runtime(v.create_hook_runtime(
        defs, {"failed": lambda i, t, data: seen.append(data["error"])}))
    with pytest.raises(KeyError):
        engine.run(user_turn())
    assert len(seen) == 1 and "b" in seen[0]


@pytest.mark.timeout(60)
def test_blocked_boundary_reaches_an_async_run(agent):
    engine, _ = agent()
    if not hasattr(engine, "run_async"):
        pytest.skip("this build has no asyncio runs")
    defs = [definition("guard", P.BeforeToolExecution)]
    engine.set_hook_runtime(v.create_hook_runtime(
        defs, {"guard": Recorder([], "guard", fail=PermissionError("denied"))}))

    async def main():
        return await engine.run_async(user_turn())

    with pytest.raises(v.HookBoundaryBlocked, match="denied"):
        asyncio.run(main())


def _calls_message(prefix, n):
    calls = [{"id": f"{prefix}{i}", "name": "add", "arguments": f'{{"a": {i}, "b": 1}}'}
             for i in range(n)]
    return [{"role": "assistant", "content": "", "tool_calls": calls}]


@pytest.mark.timeout(60)
def test_hooks_of_parallel_branches_take_the_gil_on_worker_threads():
    from hook_helpers import Adder

    log = []
    ctx = v.NodeContext()
    ctx._pytools = [Adder(log)]
    graph = {
        "name": "parallel-tools",
        "channels": {"a": {"reducer": "append"}, "b": {"reducer": "append"}},
        "nodes": {
            "ta": {"type": "tool_dispatch", "config": {"input_channel": "a", "output_channel": "a"}},
            "tb": {"type": "tool_dispatch", "config": {"input_channel": "b", "output_channel": "b"}},
        },
        "edges": [{"from": v.START_NODE, "to": "ta"}, {"from": v.START_NODE, "to": "tb"},
                  {"from": "ta", "to": v.END_NODE}, {"from": "tb", "to": v.END_NODE}],
    }
    engine = v.GraphEngine.compile(graph, ctx)
    engine.set_worker_count(4)
    seen = []

    def hook(hook_input, event_type, data):
        seen.append((data["tool_call_id"], threading.get_ident()))
        time.sleep(0.001)  # releases the GIL: the other branch's hooks run meanwhile

    engine.set_hook_runtime(v.create_hook_runtime(
        [definition("h", P.BeforeToolExecution)], {"h": hook}))
    n = 20
    result = engine.run(v.RunConfig(thread_id="p", input={"a": _calls_message("a", n),
                                                          "b": _calls_message("b", n)}))
    assert sorted(call for call, _ in seen) == sorted(
        [f"a{i}" for i in range(n)] + [f"b{i}" for i in range(n)])
    assert threading.get_ident() not in {thread for _, thread in seen}  # pool threads
    assert len(result.output["a"]) == n + 1 and len(result.output["b"]) == n + 1


@pytest.mark.parametrize("phase, tool_ran", [
    (P.MessageAdmitted, False),
    (P.BeforeProviderRequest, False),
    (P.AfterProviderResponse, False),
    (P.CheckpointPublished, False),
    (P.AfterToolExecution, True),
    (P.BeforeTerminalPublication, True),
])
def test_every_blocking_phase_can_stop_the_run(agent, phase, tool_ran):
    engine, log = agent()
    engine.set_hook_runtime(v.create_hook_runtime(
        [definition("stop", phase)], {"stop": Recorder([], "stop", fail=RuntimeError("stop"))}))
    with pytest.raises(v.HookBoundaryBlocked, match=phase.name):
        engine.run(user_turn())
    assert any(entry[0] == "tool" for entry in log) == tool_ran


def test_cancelled_runs_tell_their_hooks(agent):
    engine, log = agent()
    seen = []
    engine.set_hook_runtime(v.create_hook_runtime(
        [definition("cancelled", P.RunCancelled), definition("failed", P.RunFailed)],
        {"cancelled": lambda i, t, d: seen.append(t), "failed": lambda i, t, d: seen.append(t)}))
    config = user_turn()
    config.cancel_token = v.CancelToken()
    config.cancel_token.cancel()
    with pytest.raises(Exception, match="cancel"):
        engine.run(config)
    assert seen == ["RunCancelled"] and log == []


def test_a_timed_out_run_tells_its_hooks_it_timed_out(agent):
    engine, log = agent()
    calls = []
    engine.set_hook_runtime(v.create_hook_runtime(
        [definition("cancelled", P.RunCancelled)], {"cancelled": Recorder(calls, "cancelled")}))
    with pytest.raises(Exception, match="run timed out"):
        engine.run(user_turn(), v.RunMetadata(0))
    [(_, _, event_type, data)] = calls
    assert event_type == "RunCancelled" and "run timed out" in str(data) and "run cancelled" not in str(data)
