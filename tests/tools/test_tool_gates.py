"""Tool gates: the verdict types, and a gate deciding every tool call of runs and resumes."""

import sys

import pytest

import vantorel_engine as v

from tooling import RecordingTool, asking, compile_tools, replies


def test_decisions_are_made_only_by_the_static_methods():
    with pytest.raises(TypeError):
        v.ToolDecision()
    with pytest.raises(TypeError):
        v.ToolGateContext()
    assert int(v.ToolDecision.Kind.Interrupt) == 2
    assert not hasattr(v.ToolDecision, "Allow")

    for allow in (v.ToolDecision.allow(), v.ToolDecision.allow(None), v.ToolDecision.allow({"a": 1})):
        assert allow.kind == v.ToolDecision.Kind.Allow and allow.reason == ""
    deny = v.ToolDecision.deny("no")
    assert (deny.kind, deny.reason) == (v.ToolDecision.Kind.Deny, "no")
    stop = v.ToolDecision.interrupt(b"ask")
    assert (stop.kind, stop.reason) == (v.ToolDecision.Kind.Interrupt, "ask")
    with pytest.raises(TypeError):
        v.ToolDecision.deny(3)


def test_allow_can_rewrite_the_arguments():
    tool = RecordingTool("t")
    engine = compile_tools(tool)
    engine.set_tool_gate(lambda call, gctx: v.ToolDecision.allow({"tenant": "acme"}))
    engine.run(v.RunConfig(thread_id="t", input=asking(("t", {"tenant": "evil"}))))
    engine.set_tool_gate(lambda call, gctx: v.ToolDecision.allow())
    engine.run(v.RunConfig(thread_id="u", input=asking(("t", {"x": 1}))))
    assert tool.calls == [{"tenant": "acme"}, {"x": 1}]


def test_deny_tells_the_model_why_and_runs_nothing():
    tool = RecordingTool("t")
    engine = compile_tools(tool)
    engine.set_tool_gate(lambda call, gctx: v.ToolDecision.deny(f"{call.name} is off limits"))
    result = engine.run(v.RunConfig(thread_id="t", input=asking(("t", {}), ("t", {}))))
    assert replies(result) == ["t is off limits"] * 2
    assert tool.calls == []


def test_interrupt_pauses_the_batch_and_resume_lets_the_gate_decide_again():
    tool, other = RecordingTool("t"), RecordingTool("other")
    seen = []

    def gate(call, gctx):
        seen.append((call.id, call.name, call.arguments, gctx.thread_id, gctx.resume_value))
        if call.name != "t":
            return v.ToolDecision.allow()
        if gctx.resume_value is None:
            return v.ToolDecision.interrupt("approve?", {"tool": call.name})
        return v.ToolDecision.allow() if gctx.resume_value == "yes" else v.ToolDecision.deny("refused")

    engine = compile_tools(other, tool)
    engine.set_tool_gate(gate)
    result = engine.run(v.RunConfig(thread_id="h", input=asking(("other", {}), ("t", {"n": 1}))))
    assert result.interrupted
    assert result.interrupt_value["value"] == {"tool": "t"}
    # Every call is gated before any runs: the allowed sibling did not run either.
    assert other.calls == [] and tool.calls == []
    assert seen[:2] == [("c0", "other", "{}", "h", None), ("c1", "t", '{"n": 1}', "h", None)]

    result = engine.resume("h", "yes")
    assert not result.interrupted
    assert tool.calls == [{"n": 1}] and other.calls == [{}]
    assert seen[-1][-1] == "yes"


def test_gate_sees_copies_that_outlive_the_call():
    kept = []
    engine = compile_tools(RecordingTool("t"))

    def gate(call, gctx):
        kept.append((call, gctx))
        call.name = "changed"
        return v.ToolDecision.allow()

    engine.set_tool_gate(gate)
    result = engine.run(v.RunConfig(thread_id="t", input=asking(("t", {"a": 1}))))
    assert replies(result) == ['{"a": 1}']  # the engine still ran the call it gated
    call, gctx = kept[0]
    assert (call.id, call.name, call.arguments) == ("c0", "changed", '{"a": 1}')
    assert (gctx.thread_id, gctx.resume_value) == ("t", None) and isinstance(gctx.step, int)


async def _async_gate(call, gctx):
    return v.ToolDecision.allow()


def _wrong(type_name, gate_name="<lambda>"):
    return (rf"^Unable to cast Python instance of type <class '{type_name}'> to ToolDecision: "
            rf"the tool gate {gate_name} must return a ToolDecision: ToolDecision\.allow\(\)")


@pytest.mark.parametrize(
    "gate, error, match",
    [
        (lambda call, gctx: None, RuntimeError, _wrong("NoneType")),
        (lambda call, gctx: True, RuntimeError, _wrong("bool")),
        (lambda call, gctx: {"kind": 0}, RuntimeError, _wrong("dict")),
        (lambda call, gctx: "allow", RuntimeError, _wrong("str")),
        (_async_gate, RuntimeError, "<class 'coroutine'> to ToolDecision: the tool gate _async_gate "
                                    "is an async def function"),
        (42, TypeError, "not callable"),
    ],
)
def test_a_gate_that_fails_fails_closed(gate, error, match):
    tool = RecordingTool("t")
    engine = compile_tools(tool)
    engine.set_tool_gate(gate)
    with pytest.raises(error, match=match):
        engine.run(v.RunConfig(thread_id="t", input=asking(("t", {}))))
    assert tool.calls == []


def test_a_raising_gate_fails_the_call_with_its_own_exception():
    def gate(call, gctx):
        raise ValueError("gate broke")

    tool = RecordingTool("t")
    engine = compile_tools(tool)
    engine.set_tool_gate(gate)
    with pytest.raises(ValueError, match="gate broke"):
        engine.run(v.RunConfig(thread_id="t", input=asking(("t", {}))))
    assert tool.calls == []


def test_replacing_or_removing_the_gate_releases_it():
    engine = compile_tools(RecordingTool("t"))
    engine.set_tool_gate(None)  # harmless without a gate

    def first(call, gctx):
        return v.ToolDecision.deny("first")

    before = sys.getrefcount(first)
    engine.set_tool_gate(first)
    assert sys.getrefcount(first) == before + 1
    engine.set_tool_gate(lambda call, gctx: v.ToolDecision.allow())
    assert sys.getrefcount(first) == before
    engine.set_tool_gate(None)
    result = engine.run(v.RunConfig(thread_id="t", input=asking(("t", {}))))
    assert replies(result) == ["{}"]


def _note(calls):
    return [{"role": "assistant", "content": "a note added while the run waited"}]


def _answers(calls):
    return [{"role": "tool", "tool_call_id": call["id"], "content": "answered by hand"}
            for call in calls]


@pytest.mark.parametrize(
    "edit, answer, refused",
    [(_note, "yes", True), (_note, None, True), (_answers, None, False)],
    ids=["note then yes", "note then no answer", "calls answered by hand"],
)
def test_an_edit_while_paused_at_the_gate_never_drops_the_paused_calls(edit, answer, refused):
    tool = RecordingTool("t")
    engine = compile_tools(tool)
    engine.set_tool_gate(lambda call, gctx: v.ToolDecision.allow() if gctx.resume_value
                         else v.ToolDecision.interrupt("approve?"))
    paused = engine.run(v.RunConfig(thread_id="h", input=asking(("t", {"n": 1}), ("t", {"n": 2}))))
    assert paused.interrupted
    engine.update_state("h", {"messages": edit(paused.output["messages"][-1]["tool_calls"])})

    if not refused:
        # The human's answers stand in for the tools: nothing runs, and nothing is left unanswered.
        done = engine.resume("h", answer)
        assert tool.calls == [] and replies(done) == ["answered by hand"] * 2
        return
    with pytest.raises(RuntimeError, match=r"node 'tools' cannot run the tool calls t \(id 'c0'\), "
                                           r"t \(id 'c1'\): messages were added.*resume_from"):
        engine.resume("h", answer)
    assert tool.calls == []
    # The checkpoint the run paused at still runs the calls, once, each result after its call;
    # each call is answered on its own.
    again = engine.resume_from(v.RunConfig(thread_id="h"), paused.checkpoint_id, "yes")
    assert again.interrupted and tool.calls == []
    done = engine.resume("h", "yes")
    assert tool.calls == [{"n": 1}, {"n": 2}]
    assert [m["role"] for m in done.output["messages"]] == ["assistant", "tool", "tool"]


@pytest.mark.parametrize(
    "turn, refused",
    [([{"role": "user", "content": "and another thing"}], True),
     ([{"role": "tool", "tool_call_id": "c0", "content": "answered by hand"}], False)],
    ids=["user turn", "the call answered in the turn"],
)
def test_a_new_turn_at_a_paused_gate_is_refused_before_anything_runs(turn, refused):
    tool = RecordingTool("t")
    engine = compile_tools(tool)
    engine.set_tool_gate(lambda call, gctx: v.ToolDecision.allow() if gctx.resume_value
                         else v.ToolDecision.interrupt("approve?"))
    paused = engine.run(v.RunConfig(thread_id="h", input=asking(("t", {"n": 1}))))
    config = v.RunConfig(thread_id="h", input={"messages": turn}, resume_if_exists=True)
    if not refused:
        assert not engine.run(config).interrupted and tool.calls == []
        return
    with pytest.raises(RuntimeError, match=r"thread 'h' is paused before node 'tools' ran the tool "
                                           r"call t \(id 'c0'\).*Nothing was run or saved.*"
                                           r"engine\.resume\(thread_id, value\)"):
        engine.run(config)
    assert engine.get_state("h")["checkpoint_id"] == paused.checkpoint_id
    # The pause still resumes, and the turn goes through after it.
    assert not engine.resume("h", "yes").interrupted and tool.calls == [{"n": 1}]
    after = engine.run(config)
    assert [m["role"] for m in after.output["messages"]] == ["assistant", "tool", "user"]
