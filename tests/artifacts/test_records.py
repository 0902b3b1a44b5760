"""Artifact enumerations and records: defaults, conversions, views and copies."""

import gc

import pytest

from vantorel_engine import _vantorel as vt


def test_enumerations():
    assert vt.ArtifactExecutionMode.Stream.value == 1
    assert vt.ArtifactOperationStatus.TimedOut.value == 5
    assert vt.ArtifactEventKind.State.value == 2
    assert not hasattr(vt, "Stream") and not hasattr(vt, "Queued")


def test_artifact_defaults_and_keyword_forms_agree():
    for artifact in [vt.Artifact(), vt.Artifact(identity="")]:
        assert (artifact.identity, artifact.uri, artifact.media_type, artifact.size_bytes, artifact.metadata) == ("", "", "", 0, {})
    assert vt.Artifact(metadata=None).metadata is None
    artifact = vt.Artifact(size_bytes=2**64 - 1)
    assert artifact.size_bytes == 2**64 - 1
    for bad in [-1, 2**64, "1", 1.0]:
        with pytest.raises(TypeError):
            vt.Artifact(size_bytes=bad)
    with pytest.raises(AttributeError):
        artifact.unknown = 1


def test_poll_policy():
    policy = vt.ArtifactPollPolicy(5)
    assert (policy.max_attempts, policy.interval_ms) == (5, 1000)
    policy.interval_ms = -1
    assert policy.interval_ms == -1
    with pytest.raises(TypeError):
        vt.ArtifactPollPolicy(2**32)
    with pytest.raises(TypeError):
        vt.ArtifactPollPolicy(interval_ms=2**63)


def test_request_defaults_views_and_copies():
    for request in [vt.ArtifactRequest(), vt.ArtifactRequest(operation="op")]:
        assert request.mode == vt.ArtifactExecutionMode.OneShot
        assert (request.poll.max_attempts, request.poll.interval_ms) == (60, 1000)
        assert request.input == {} and request.idempotency_key == ""
    request = vt.ArtifactRequest(operation="op")
    request.input["k"] = 1
    assert request.input == {}
    poll = request.poll
    request.poll = vt.ArtifactPollPolicy(7)
    assert poll.max_attempts == 7
    poll.interval_ms = 5
    assert request.poll.interval_ms == 5
    # The shared default policy object is never changed by a request.
    assert vt.ArtifactRequest().poll.interval_ms == 1000
    for field in ["mode", "poll"]:
        with pytest.raises(RuntimeError):
            setattr(request, field, None)
    with pytest.raises(TypeError):
        request.mode = vt.ArtifactEventKind.State


def test_request_shares_its_cancel_token():
    request = vt.ArtifactRequest()
    assert request.cancel_token is None
    token = vt.CancelToken()
    request.cancel_token = token
    assert request.cancel_token is token
    token.cancel()
    assert request.cancel_token.is_cancelled()
    request.cancel_token = None
    assert request.cancel_token is None


def test_event_artifact_is_copied_in_and_viewed_out():
    event = vt.ArtifactEvent()
    assert event.kind == vt.ArtifactEventKind.Progress and event.artifact is None and event.data == {}
    source = vt.Artifact(uri="a")
    event.artifact = source
    source.uri = "changed"
    assert event.artifact.uri == "a"
    view = event.artifact
    view.uri = "through view"
    assert event.artifact.uri == "through view"
    event.artifact = vt.Artifact(uri="second")
    assert view.uri == "second"
    event.artifact = None
    assert event.artifact is None
    gc.collect()
    # The old view keeps a copy of its own instead of reading the destroyed record.
    assert view.uri == "second"
    view.uri = "detached"
    event.artifact = vt.Artifact(uri="third")
    assert event.artifact.uri == "third" and view.uri == "detached"
    with pytest.raises(TypeError):
        vt.ArtifactEvent(1)


def test_operation_defaults_and_predicates():
    op = vt.ArtifactOperation()
    assert (op.id, op.status, op.artifacts, op.output, op.error_code, op.error_message) == (
        "", vt.ArtifactOperationStatus.Queued, [], {}, "", "")
    assert (op.terminal(), op.succeeded(), op.failed()) == (False, False, False)
    op.status = vt.ArtifactOperationStatus.TimedOut
    assert (op.terminal(), op.succeeded(), op.failed()) == (True, False, True)


def test_operation_artifacts_copy_in_and_view_out():
    op = vt.ArtifactOperation()
    source = vt.Artifact(uri="old")
    op.artifacts = [source]
    source.uri = "changed"
    assert op.artifacts[0].uri == "old"
    listed = op.artifacts
    listed.append(vt.Artifact())
    assert len(op.artifacts) == 1
    listed[0].uri = "through view"
    assert op.artifacts[0].uri == "through view"
    op.artifacts = (a for a in [vt.Artifact(uri="x"), vt.Artifact(uri="y")])
    assert [a.uri for a in op.artifacts] == ["x", "y"]
    assert listed[0].uri == "through view"  # the replaced storage lives on for the old view
    op.artifacts = (vt.Artifact(uri="t"),)
    for bad in ["text", b"bytes", 5, [vt.Artifact(), "x"]]:
        with pytest.raises(TypeError):
            op.artifacts = bad
    assert [a.uri for a in op.artifacts] == ["t"]


def test_provider_cannot_be_made_from_python():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        vt.ArtifactProvider()


def test_enumeration_fields_are_views():
    request, op, event = vt.ArtifactRequest(), vt.ArtifactOperation(), vt.ArtifactEvent()
    mode, status, kind = request.mode, op.status, event.kind
    request.mode = vt.ArtifactExecutionMode.LongRunning
    op.status = vt.ArtifactOperationStatus.Failed
    event.kind = vt.ArtifactEventKind.State
    assert (mode, status, kind) == (vt.ArtifactExecutionMode.LongRunning, vt.ArtifactOperationStatus.Failed, vt.ArtifactEventKind.State)
    assert op.failed()
    with pytest.raises(RuntimeError):
        op.status = None
    del request, op, event
    gc.collect()
    assert int(mode) == 2 and int(kind) == 2
