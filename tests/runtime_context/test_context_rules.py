"""The rules of epochs and receipts: each case breaks one rule and must be refused with the
message naming it. The rules themselves are written down in docs/runtime-context.md."""
import pytest

import vantorel_engine as v
from rc_helpers import artifact, epoch

DIGEST = "sha256:" + "d" * 64
OTHER = "sha256:" + "e" * 64


def _epoch_data(**changes):
    data = v.ContextEpochData()
    data.run_id, data.feed_id, data.sequence = "run", "feed", 1
    data.raw_from_sequence, data.raw_through_sequence, data.raw_window_digest = 1, 3, DIGEST
    for name, value in changes.items():
        setattr(data, name, value)
    return data


EPOCH_RULES = [
    ({"run_id": ""}, "run_id must not be empty"),
    ({"feed_id": ""}, "feed_id must not be empty"),
    ({"predecessor_id": ""}, "predecessor_id must not be empty"),
    ({"raw_from_sequence": 4}, "1 <= raw_from_sequence <= raw_through_sequence"),
    ({"raw_from_sequence": 0}, "1 <= raw_from_sequence"),
    ({"raw_window_digest": ""}, "raw_window_digest must not be empty"),
    ({"artifact_ids": [""]}, "artifact_ids item must not be empty"),
    ({"artifact_ids": [DIGEST, DIGEST]}, "twice"),
]


@pytest.mark.parametrize("changes,error", EPOCH_RULES)
def test_epoch_rules(changes, error):
    with pytest.raises(ValueError, match=error):
        v.ContextEpoch.create(_epoch_data(**changes))


def test_valid_epochs():
    assert v.ContextEpoch.create(_epoch_data()).raw_through_sequence == 3
    empty = v.ContextEpoch.create(_epoch_data(raw_from_sequence=0, raw_through_sequence=0, raw_window_digest=""))
    later = v.ContextEpoch.create(_epoch_data(sequence=2, predecessor_id=empty.id))
    assert later.predecessor_id == empty.id


A = artifact("a")
B = artifact("b")
REQUIRED = artifact("keep me", required=True)
EPOCH = epoch(DIGEST, 1, 3, [A.id, REQUIRED.id])


def _assembly(**changes):
    data = v.ContextAssemblyReceiptData()
    data.context_epoch_id = EPOCH.id
    data.normalized_request_digest = data.message_window_digest = DIGEST
    data.artifact_ids = [A.id]
    data.raw_from_sequence, data.raw_through_sequence = 1, 3
    data.estimated_input_tokens, data.mandatory_input_tokens = 20, 10
    for name, value in changes.items():
        setattr(data, name, value)
    return data


ASSEMBLY_RULES = [
    ({"context_epoch_id": OTHER}, [A], "context_epoch_id must be the epoch's id"),
    ({"normalized_request_digest": ""}, [A], "normalized_request_digest must not be empty"),
    ({"message_window_digest": ""}, [A], "message_window_digest must not be empty"),
    ({"raw_through_sequence": 4}, [A], "must be the epoch's window"),
    ({"artifact_ids": [B.id]}, [A, B], "is not one of the epoch's artifacts"),
    ({"artifact_ids": [A.id]}, [], "is not among the artifacts given"),
    ({"required_skill_artifact_ids": [REQUIRED.id]}, [A], "is not among the receipt's artifact_ids"),
    ({"mandatory_input_tokens": 21}, [A], "must not exceed estimated_input_tokens"),
]


@pytest.mark.parametrize("changes,artifacts,error", ASSEMBLY_RULES)
def test_assembly_receipt_rules(changes, artifacts, error):
    with pytest.raises(ValueError, match=error):
        v.ContextAssemblyReceipt.create(_assembly(**changes), EPOCH, artifacts)


def _transform(**changes):
    data = v.ContextTransformReceiptData()
    data.source_context_epoch_id = EPOCH.id
    data.transformer_identity = "compactor"
    data.input_artifact_ids = [A.id, REQUIRED.id]
    data.output_artifact_ids = [B.id, REQUIRED.id]
    data.preserved_required_artifact_ids = [REQUIRED.id]
    for name, value in changes.items():
        setattr(data, name, value)
    return data


INPUTS, OUTPUTS = [A, REQUIRED], [B, REQUIRED]

# (changes to the receipt data, inputs, outputs, error): one broken rule each.
TRANSFORM_RULES = [
    ({"source_context_epoch_id": OTHER}, INPUTS, OUTPUTS, "must be the source epoch's id"),
    ({"transformer_identity": ""}, INPUTS, OUTPUTS, "transformer_identity must not be empty"),
    ({"input_artifact_ids": [A.id]}, INPUTS, OUTPUTS, "ids of the input artifacts given"),
    ({"output_artifact_ids": [REQUIRED.id, B.id]}, INPUTS, OUTPUTS, "ids of the output artifacts given"),
    ({"input_artifact_ids": [A.id, A.id]}, [A, A], OUTPUTS, "twice"),
    ({"input_artifact_ids": [B.id, REQUIRED.id]}, [B, REQUIRED], OUTPUTS, "not one of the source epoch's"),
    ({"preserved_required_artifact_ids": []}, INPUTS, OUTPUTS, "is not listed in preserved_required"),
    ({"output_artifact_ids": [B.id], "preserved_required_artifact_ids": [REQUIRED.id]}, INPUTS, [B],
     "is not preserved among the output artifacts"),
    ({"preserved_required_artifact_ids": [REQUIRED.id, A.id]}, INPUTS, OUTPUTS, "is not a required input"),
]


@pytest.mark.parametrize("changes,inputs,outputs,error", TRANSFORM_RULES)
def test_transform_receipt_rules(changes, inputs, outputs, error):
    with pytest.raises(ValueError, match=error):
        v.ContextTransformReceipt.create(_transform(**changes), EPOCH, inputs, outputs)


def test_validate_context_transform_receipt_checks_a_receipt_against_other_artifacts():
    receipt = v.ContextTransformReceipt.create(_transform(), EPOCH, INPUTS, OUTPUTS)
    assert v.validate_context_transform_receipt(receipt, EPOCH, INPUTS, OUTPUTS) is None
    with pytest.raises(ValueError, match="ids of the output artifacts given"):
        v.validate_context_transform_receipt(receipt, EPOCH, INPUTS, [B])
    other_epoch = epoch(DIGEST, 1, 2, [A.id, REQUIRED.id])
    with pytest.raises(ValueError, match="source epoch's id"):
        v.validate_context_transform_receipt(receipt, other_epoch, INPUTS, OUTPUTS)
    with pytest.raises(TypeError):
        v.validate_context_transform_receipt(receipt, None, INPUTS, OUTPUTS)
    with pytest.raises(TypeError):
        v.validate_context_transform_receipt(receipt, EPOCH, [v.ContextArtifactData()], OUTPUTS)
