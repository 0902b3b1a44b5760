"""The nine runtime-context enumerations: classic, non-arithmetic, unexported."""
import pickle

import pytest

import vantorel_engine._vantorel as native
import vantorel_engine as v


def test_members_are_numbers_but_not_ints():
    member = v.RuntimeTrustClass.ModelOutput
    assert (member.value, int(member), member.name) == (1, 1, "ModelOutput")
    assert member != 1 and v.RuntimeTrustClass(1) == member
    assert v.ContextArtifactPutResult.Stored != v.ProviderDispatchReceiptPutResult.Stored
    assert v.ProviderDispatchState(5).name == "ReconciliationRequired"
    assert v.ProviderDispatchState(6).name == "???"
    assert hash(v.ContextPlacement.AfterLatestUser) == 1
    assert pickle.loads(pickle.dumps(member)) == member
    assert list(v.ProviderDispatchOutcomePutResult.__members__) == [
        "Stored", "AlreadyPresent", "Conflict", "MissingDispatch"]


@pytest.mark.parametrize("bad", [
    lambda: v.ProviderDispatchState(256),
    lambda: v.ProviderDispatchState(-1),
    lambda: v.RuntimeGuaranteeProfile.Legacy < v.RuntimeGuaranteeProfile.Strict,
])
def test_refused(bad):
    with pytest.raises(TypeError):
        bad()


def test_values_are_not_exported():
    for name in ("UntrustedInput", "Stored", "Unavailable"):
        assert not hasattr(native, name)
