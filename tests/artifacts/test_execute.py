"""ArtifactProvider.execute on an engine provider handed over by another extension module."""

import threading

import pytest

from vantorel_engine import _testing as testing
from vantorel_engine import _vantorel as vt



@pytest.fixture
def provider():
    return testing.make_provider()


def test_provider_reaches_python_as_an_artifact_provider(provider):
    assert isinstance(provider, vt.ArtifactProvider)
    assert provider.get_name() == "simulated"


@pytest.mark.parametrize("mode", [vt.ArtifactExecutionMode.OneShot, vt.ArtifactExecutionMode.Stream, vt.ArtifactExecutionMode.LongRunning])
def test_every_mode_returns_the_terminal_operation(provider, mode):
    request = vt.ArtifactRequest(operation="render", input={"polls": 3, "events": 4}, mode=mode,
                                 idempotency_key="k1", poll=vt.ArtifactPollPolicy(10, 0))
    op = provider.execute(request)
    assert op.succeeded() and op.terminal() and op.status == vt.ArtifactOperationStatus.Succeeded
    assert op.id == "op-render"
    assert [(a.identity, a.uri) for a in op.artifacts] == [("k1", "memory://render")]
    assert op.output == {"polls": 3, "events": 4}
    # The caller's request is left as it was and can be sent again.
    assert (request.operation, request.idempotency_key, request.input, request.mode) == ("render", "k1", {"polls": 3, "events": 4}, mode)
    assert provider.execute(request).succeeded()


def test_polling_stops_after_the_policy_attempts(provider):
    request = vt.ArtifactRequest(operation="slow", input={"polls": -1}, mode=vt.ArtifactExecutionMode.LongRunning,
                                 poll=vt.ArtifactPollPolicy(4, 0))
    op = provider.execute(request)
    assert op.status == vt.ArtifactOperationStatus.TimedOut and op.failed()
    assert op.error_code == "poll_attempts_exhausted"
    assert provider.polls == 4


def test_bad_arguments_never_reach_the_engine(provider):
    with pytest.raises(TypeError):
        provider.execute(vt.Artifact())
    with pytest.raises(RuntimeError):
        provider.execute(None)
    assert provider.submitted == 0


@pytest.mark.timeout(60, method="thread")
def test_cancel_from_another_thread_stops_a_running_operation(provider):
    # The operation never finishes on its own; only the token, cancelled by another Python
    # thread while execute holds no GIL, can end it.
    token = vt.CancelToken()
    request = vt.ArtifactRequest(operation="endless", input={"polls": -1}, mode=vt.ArtifactExecutionMode.LongRunning,
                                 poll=vt.ArtifactPollPolicy(10**9, 5))
    request.cancel_token = token

    def cancel_once_polling():
        while provider.polls < 2:
            threading.Event().wait(0.005)
        token.cancel()

    canceller = threading.Thread(target=cancel_once_polling)
    canceller.start()
    op = provider.execute(request)
    canceller.join()
    assert op.status == vt.ArtifactOperationStatus.Cancelled and not op.failed()
    assert op.id == "op-endless"
    assert provider.cancels == 1
    assert request.cancel_token is token

    # An already-cancelled token never reaches the provider.
    before = provider.submitted
    assert provider.execute(request).status == vt.ArtifactOperationStatus.Cancelled
    assert provider.submitted == before


@pytest.mark.timeout(60, method="thread")
def test_one_token_cancels_concurrent_executes_on_several_threads(provider):
    token = vt.CancelToken()
    request = vt.ArtifactRequest(operation="shared", input={"polls": -1}, mode=vt.ArtifactExecutionMode.LongRunning,
                                 poll=vt.ArtifactPollPolicy(10**9, 5))
    request.cancel_token = token
    results = []
    workers = [threading.Thread(target=lambda: results.append(provider.execute(request))) for _ in range(4)]
    for worker in workers:
        worker.start()
    while provider.submitted < 4:
        threading.Event().wait(0.005)
    token.cancel()
    for worker in workers:
        worker.join()
    assert [op.status for op in results] == [vt.ArtifactOperationStatus.Cancelled] * 4
    assert provider.cancels == 4
