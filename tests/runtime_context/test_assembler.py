"""The turn assembler: history window and artifacts placed around the latest user turn, required
artifacts enforced, and a token budget that drops optional artifacts before it blocks."""
import gc
import weakref

import pytest

import vantorel_engine as v
from rc_helpers import OWNER, artifact, epoch, message, window_epoch

AFTER = v.ContextPlacement.AfterLatestUser


def params(*messages):
    p = v.CompletionParams()
    p.model = "m"
    p.messages = v.ChatMessageList(list(messages))
    return p


def contents(p):
    return [(m.role, m.content) for m in p.messages]


def test_window_and_artifacts_around_the_latest_user_turn(store):
    low = artifact("low", priority=1)
    high = artifact("high", priority=5)
    after = artifact("after", placement=AFTER)
    e = window_epoch(store, 3, [low, high, after])
    sent, receipt = v.RuntimeTurnAssembler(store).assemble(
        OWNER, e, params(message("system", "be brief"), message("user", "new question")))
    assert contents(sent) == [
        ("system", "be brief"),
        ("user", "message 1"), ("assistant", "message 2"), ("user", "message 3"),
        ("system", "high"), ("system", "low"),
        ("user", "new question"),
        ("system", "after"),
    ]
    assert receipt.context_epoch_id == e.id
    assert receipt.artifact_ids == [low.id, high.id, after.id]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (1, 3)
    assert receipt.estimated_input_tokens == v.RuntimeTurnAssembler.estimate_input_tokens(sent)
    assert receipt.mandatory_input_tokens < receipt.estimated_input_tokens
    assert receipt.message_window_digest.startswith("sha256:")


def test_structured_content_is_sent_as_canonical_json(store):
    e = window_epoch(store, 1, [artifact({"b": 1, "a": [True]})])
    sent, _ = v.RuntimeTurnAssembler(store).assemble(OWNER, e, params())
    assert contents(sent)[0] == ("system", '{"a":[true],"b":1}')


def test_budget_drops_optional_artifacts_lowest_priority_first(store):
    keep = artifact("k" * 40, priority=9)
    drop = artifact("d" * 40, priority=1)
    required = artifact("r" * 40, required=True, priority=-5)
    e = window_epoch(store, 2, [keep, drop, required])
    p = params(message("user", "q"))
    full, _ = v.RuntimeTurnAssembler(store).assemble(OWNER, e, p)
    budget = v.RuntimeTurnAssembler.estimate_input_tokens(full) - 1
    sent, receipt = v.RuntimeTurnAssembler(store, max_input_tokens=budget).assemble(OWNER, e, p)
    assert receipt.artifact_ids == [keep.id, required.id]
    assert receipt.estimated_input_tokens <= budget
    with pytest.raises(v.ContextBudgetBlocked, match="mandatory context needs") as caught:
        v.RuntimeTurnAssembler(store, max_input_tokens=receipt.mandatory_input_tokens - 1).assemble(OWNER, e, p)
    assert not isinstance(caught.value, RuntimeError)
    assert issubclass(v.ContextBudgetBlocked, Exception)


def test_required_artifacts_must_be_in_the_epoch_and_the_store(store):
    skill = artifact("use the calculator", kind=v.ContextArtifactKind.RequiredSkill)
    plain = artifact("plain")
    e = window_epoch(store, 1, [skill, plain])
    sent, receipt = v.RuntimeTurnAssembler(store, [skill.id]).assemble(OWNER, e, params())
    assert receipt.required_skill_artifact_ids == [skill.id]

    missing = artifact("never stored")
    with pytest.raises(ValueError, match="is not among the epoch's artifacts"):
        v.RuntimeTurnAssembler(store, [missing.id]).assemble(OWNER, e, params())
    with pytest.raises(ValueError, match="not a RequiredSkill"):
        v.RuntimeTurnAssembler(store, [plain.id]).assemble(OWNER, e, params())
    req = v.RuntimeContextRequirements()
    req.required_artifact_ids = [missing.id]
    with pytest.raises(ValueError, match="is not among the epoch's artifacts"):
        v.RuntimeTurnAssembler(store, 0, req).assemble(OWNER, e, params())
    unstored = epoch(e.raw_window_digest, 1, 1, [missing.id])
    with pytest.raises(ValueError, match="is not stored for owner"):
        v.RuntimeTurnAssembler(store).assemble(OWNER, unstored, params())


def test_epoch_must_match_the_feed(store):
    e = window_epoch(store, 3)
    forged = epoch("sha256:" + "0" * 64, 1, 3)
    with pytest.raises(ValueError, match="does not match records 1 to 3"):
        v.RuntimeTurnAssembler(store).assemble(OWNER, forged, params())
    beyond = epoch(e.raw_window_digest, 1, 4)
    with pytest.raises(ValueError, match="is not inside"):
        v.RuntimeTurnAssembler(store).assemble(OWNER, beyond, params())
    with pytest.raises(ValueError, match="is not inside"):
        v.RuntimeTurnAssembler(store).assemble("someone else", e, params())


def test_estimate_grows_with_the_text():
    counts = [v.RuntimeTurnAssembler.estimate_input_tokens(params(message("user", "x" * n)))
              for n in (0, 4, 5, 400, 4000)]
    assert counts == sorted(counts) and len(set(counts)) == 5
    with pytest.raises(TypeError):
        v.RuntimeTurnAssembler.estimate_input_tokens(params=params())


def test_constructor_forms_and_store_lifetime(store):
    with pytest.raises(TypeError, match="not None"):
        v.RuntimeTurnAssembler(None)
    with pytest.raises(TypeError, match="not None"):
        v.RuntimeTurnAssembler(None, 5, v.RuntimeContextRequirements())
    with pytest.raises(TypeError):
        v.RuntimeTurnAssembler(store, 500)
    with pytest.raises(TypeError):
        v.RuntimeTurnAssembler(store, "ab", 10)
    with pytest.raises(TypeError):
        v.RuntimeTurnAssembler(store, max_input_tokens=-1)
    v.RuntimeTurnAssembler(store, ("a", "b"), 2 ** 64 - 1)

    s = v.InMemoryContextStore()
    e = window_epoch(s, 1)
    alive = weakref.ref(s)
    assembler = v.RuntimeTurnAssembler(s)
    del s
    gc.collect()
    assert alive() is not None
    sent, _ = assembler.assemble(OWNER, e, params())
    assert contents(sent) == [("user", "message 1")]


def test_caller_params_are_not_changed(store):
    e = window_epoch(store, 2)
    p = params(message("user", "q"))
    sent, _ = v.RuntimeTurnAssembler(store).assemble(OWNER, e, p, stream=True)
    sent.messages.append(message("user", "extra"))
    assert contents(p) == [("user", "q")]
    with pytest.raises(TypeError):
        v.RuntimeTurnAssembler(store).assemble(OWNER, None, p)
