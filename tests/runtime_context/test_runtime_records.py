"""Runtime records: canonical texts that parse back to the same record, content addresses, and
texts from outside that are refused when what they state does not match what they hold."""
import json
import re

import pytest

import vantorel_engine as v
from rc_helpers import artifact, dispatch_receipt, epoch, feed_records, history_record, outcome

ADDRESS = re.compile(r"^sha256:[0-9a-f]{64}$")


def _records():
    records = feed_records(2)
    a = artifact({"summary": "earlier turns", "n": [1, 2.5, None]}, required=True)
    e = epoch("sha256:" + "1" * 64, 1, 2, [a.id])
    assembly_data = v.ContextAssemblyReceiptData()
    assembly_data.context_epoch_id = e.id
    assembly_data.normalized_request_digest = "sha256:" + "2" * 64
    assembly_data.message_window_digest = "sha256:" + "3" * 64
    assembly_data.artifact_ids = [a.id]
    assembly_data.raw_from_sequence, assembly_data.raw_through_sequence = 1, 2
    assembly_data.estimated_input_tokens, assembly_data.mandatory_input_tokens = 10, 5
    assembly = v.ContextAssemblyReceipt.create(assembly_data, e, [a])
    transform_data = v.ContextTransformReceiptData()
    transform_data.source_context_epoch_id = e.id
    transform_data.transformer_identity = "summariser"
    transform_data.input_artifact_ids = [a.id]
    transform_data.output_artifact_ids = [a.id]
    transform_data.preserved_required_artifact_ids = [a.id]
    transform = v.ContextTransformReceipt.create(transform_data, e, [a], [a])
    receipt = dispatch_receipt()
    return {
        "history": (records[1], v.RuntimeHistoryRecord.parse),
        "artifact": (a, v.ContextArtifact.parse),
        "epoch": (e, v.ContextEpoch.parse),
        "assembly": (assembly, lambda t: v.ContextAssemblyReceipt.parse(t, e, [a])),
        "transform": (transform, lambda t: v.ContextTransformReceipt.parse(t, e, [a], [a])),
        "dispatch": (receipt, v.ProviderDispatchReceipt.parse),
        "outcome": (outcome(receipt), v.ProviderDispatchOutcomeReceipt.parse),
    }


RECORDS = _records()


@pytest.mark.parametrize("kind", sorted(RECORDS))
def test_canonical_text_parses_back_to_the_same_record(kind):
    record, parse = RECORDS[kind]
    text = record.serialize_canonical()
    again = parse(text)
    assert ADDRESS.match(record.id)
    assert again.id == record.id
    assert again.serialize_canonical() == text
    assert parse(text.encode()).id == record.id
    assert again is not record and again != parse(text)
    # The id is the address of the canonical body the text carries.
    import hashlib
    body = json.loads(text)["body"]
    canonical = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert record.id == "sha256:" + hashlib.sha256(canonical.encode()).hexdigest()


def _tamper(text, change):
    envelope = json.loads(text)
    change(envelope)
    return json.dumps(envelope)


@pytest.mark.parametrize("kind", sorted(RECORDS))
def test_parse_refuses_a_text_whose_id_does_not_match(kind):
    record, parse = RECORDS[kind]
    text = _tamper(record.serialize_canonical(), lambda e: e.update(id="sha256:" + "0" * 64))
    with pytest.raises(ValueError, match="stated id .* does not match"):
        parse(text)


def _history_body_change(body):
    body["message"]["content"] = "altered"


TAMPERED = [
    # (record kind, change to the body, error)
    ("history", _history_body_change, "stated id"),
    ("history", lambda b: b.update(trust="HostPolicy"), "cannot claim trust HostPolicy"),
    ("history", lambda b: b.update(extra=1), "members this record does not have"),
    ("artifact", lambda b: b.update(content="other"), "stated content_digest"),
    ("artifact", lambda b: b.update(priority=2 ** 31), "signed 32-bit"),
    ("epoch", lambda b: b.update(guarantee_profile="Loose"), "names no member"),
    ("epoch", lambda b: b.update(type="vantorel.context-artifact/1"), "type"),
    ("outcome", lambda b: b.update(state="AdmittedPending"), "must settle"),
]


@pytest.mark.parametrize("kind,change,error", TAMPERED)
def test_parse_refuses_altered_bodies(kind, change, error):
    record, parse = RECORDS[kind]
    text = _tamper(record.serialize_canonical(), lambda e: change(e["body"]))
    with pytest.raises(ValueError, match=error):
        parse(text)


@pytest.mark.parametrize("text", ["", "not json", "[]", '{"body": {}, "id": "x", "more": 1}'])
def test_parse_refuses_texts_that_are_no_record(text):
    with pytest.raises(ValueError, match="invalid history record"):
        v.RuntimeHistoryRecord.parse(text)


@pytest.mark.parametrize("role,trust,ok", [
    ("user", v.RuntimeTrustClass.UntrustedInput, True),
    ("user", v.RuntimeTrustClass.ModelOutput, False),
    ("assistant", v.RuntimeTrustClass.ModelOutput, True),
    ("assistant", v.RuntimeTrustClass.ToolOutput, False),
    ("tool", v.RuntimeTrustClass.ToolOutput, True),
    ("system", v.RuntimeTrustClass.HostPolicy, True),
    ("tool", v.RuntimeTrustClass.UntrustedInput, True),
])
def test_a_record_claims_no_more_trust_than_its_role(role, trust, ok):
    if ok:
        assert history_record(1, role=role, trust=trust).trust == trust
    else:
        with pytest.raises(ValueError, match="cannot claim trust"):
            history_record(1, role=role, trust=trust)


def test_equal_content_gives_equal_ids_and_any_change_another():
    assert artifact("x").id == artifact("x").id
    assert artifact("x").content_digest == artifact("x", priority=3).content_digest
    assert artifact("x").id != artifact("x", priority=3).id
    assert artifact({"a": 1, "b": 2}).id == artifact({"b": 2, "a": 1}).id


def test_data_defaults():
    h = v.RuntimeHistoryRecordData()
    assert (h.feed_id, h.sequence, h.message_id, h.trust) == ("", 0, "", v.RuntimeTrustClass.UntrustedInput)
    assert h.source_payload is None and h.source_media_type is None and h.predecessor_id is None
    a = v.ContextArtifactData()
    assert (a.kind, a.placement, a.priority, a.required) == (
        v.ContextArtifactKind.DerivedContext, v.ContextPlacement.BeforeLatestUser, 0, False)
    e = v.ContextEpochData()
    assert e.guarantee_profile == v.RuntimeGuaranteeProfile.Recorded and e.predecessor_id is None
    o = v.ProviderDispatchOutcomeReceiptData()
    assert o.state == v.ProviderDispatchState.ReconciliationRequired and o.error == ""


@pytest.mark.parametrize("field,value", [("sequence", -1), ("sequence", 2 ** 64), ("sequence", 1.0)])
def test_unsigned_fields_refuse_what_does_not_fit(field, value):
    data = v.RuntimeHistoryRecordData()
    with pytest.raises(TypeError):
        setattr(data, field, value)
    data.sequence = 2 ** 64 - 1
    assert data.sequence == 2 ** 64 - 1


def test_records_are_immutable_copies_of_their_data():
    data = v.RuntimeHistoryRecordData()
    data.feed_id = "f"
    data.message = v.ChatMessage()
    data.message.role = "user"
    data.source_payload = {"raw": [1, 2]}
    record = v.RuntimeHistoryRecord.create(data)
    data.feed_id = "changed"
    data.message.content = "changed"
    assert record.feed_id == "f" and record.message.content == ""
    record.message.content = "through the view"
    assert record.message.content == ""
    assert data.source_payload == {"raw": [1, 2]}
    with pytest.raises(TypeError, match="No constructor defined"):
        v.RuntimeHistoryRecord()
    with pytest.raises(TypeError):
        v.RuntimeHistoryRecord.create(data=data)


def test_create_refuses_broken_data():
    data = v.ContextArtifactData()
    with pytest.raises(ValueError, match="producer_id must not be empty"):
        v.ContextArtifact.create(data)
    data.producer_id = "p"
    data.covers_from_sequence, data.covers_through_sequence = 5, 4
    with pytest.raises(ValueError, match="covers_through_sequence"):
        v.ContextArtifact.create(data)
    data.covers_through_sequence = 5
    data.content = float("nan")
    with pytest.raises(ValueError, match="content has no canonical JSON text"):
        v.ContextArtifact.create(data)
