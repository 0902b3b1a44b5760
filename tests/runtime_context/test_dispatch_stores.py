"""Dispatch receipt stores: the state machine AdmittedPending -> Succeeded | Failed |
ReconciliationRequired with idempotent persist and settle, on the engine's stores and on a store
written in Python."""
import threading

import pytest

import vantorel_engine as v
from rc_helpers import dispatch_receipt, outcome

S = v.ProviderDispatchState
PUT = v.ProviderDispatchReceiptPutResult
SETTLE = v.ProviderDispatchOutcomePutResult


@pytest.mark.parametrize("final,error", [(S.Succeeded, ""), (S.Failed, "HTTP 500"),
                                         (S.ReconciliationRequired, "")])
def test_state_machine(dispatch_store, final, error):
    receipt = dispatch_receipt()
    assert dispatch_store.state("d1") == S.Missing
    assert dispatch_store.persist(receipt) == PUT.Stored
    assert dispatch_store.state("d1") == S.AdmittedPending
    assert dispatch_store.persist(receipt) == PUT.AlreadyPresent
    assert dispatch_store.persist(dispatch_receipt(model="other")) == PUT.Conflict

    done = outcome(receipt, final, error=error)
    assert dispatch_store.settle("d1", done) == SETTLE.Stored
    assert dispatch_store.state("d1") == final
    assert dispatch_store.settle("d1", done) == SETTLE.AlreadyPresent
    other = outcome(receipt, S.Failed, error="other") if final != S.Failed else outcome(receipt)
    assert dispatch_store.settle("d1", other) == SETTLE.Conflict
    assert dispatch_store.state("d1") == final
    assert dispatch_store.outcome("d1", receipt.id).id == done.id
    assert dispatch_store.outcome("d1", "") .id == done.id
    assert dispatch_store.outcome("d1", "sha256:" + "0" * 64) is None


def test_settle_without_its_dispatch(dispatch_store):
    receipt = dispatch_receipt()
    assert dispatch_store.settle("d1", outcome(receipt)) == SETTLE.MissingDispatch
    assert dispatch_store.outcome("d1", "") is None
    dispatch_store.persist(dispatch_receipt(model="persisted"))
    assert dispatch_store.settle("d1", outcome(receipt)) == SETTLE.MissingDispatch
    assert dispatch_store.state("d1") == S.AdmittedPending
    with pytest.raises(ValueError, match="settles dispatch \"d1\", not \"d2\""):
        dispatch_store.settle("d2", outcome(receipt))


def test_sqlite_journal_is_shared_by_store_objects(tmp_path):
    path = str(tmp_path / "d.db")
    first = v.SQLiteProviderDispatchReceiptStore(path)
    receipt = dispatch_receipt()
    first.persist(receipt)
    second = v.SQLiteProviderDispatchReceiptStore(path)
    assert second.persist(receipt) == PUT.AlreadyPresent
    assert second.settle("d1", outcome(receipt)) == SETTLE.Stored
    assert first.state("d1") == S.Succeeded


def test_concurrent_settles_store_exactly_one(dispatch_store):
    receipt = dispatch_receipt()
    dispatch_store.persist(receipt)
    outcomes = [outcome(receipt, S.Failed, error=f"e{i}") for i in range(8)]
    results = []
    threads = [threading.Thread(target=lambda o=o: results.append(dispatch_store.settle("d1", o)))
               for o in outcomes]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert sorted(r.value for r in results) == [SETTLE.Stored.value] + [SETTLE.Conflict.value] * 7


class Journal(v.DurableProviderDispatchReceiptStore):
    """A durable store written in Python: a dict journal."""

    def __init__(self):
        super().__init__()
        self.receipts, self.outcomes, self.calls = {}, {}, []

    def persist(self, receipt):
        self.calls.append(("persist", receipt.id))
        if receipt.dispatch_id in self.receipts:
            same = self.receipts[receipt.dispatch_id].id == receipt.id
            return PUT.AlreadyPresent if same else PUT.Conflict
        self.receipts[receipt.dispatch_id] = receipt
        return PUT.Stored

    def persist_receipt(self, binding, receipt):
        self.calls.append(("persist_receipt", binding))
        return self.persist(receipt)

    def state(self, dispatch_id):
        if dispatch_id in self.outcomes:
            return self.outcomes[dispatch_id].state
        return S.AdmittedPending if dispatch_id in self.receipts else S.Missing

    def state_of(self, binding, dispatch_id):
        self.calls.append(("state_of", binding))
        return self.state(dispatch_id)

    def settle(self, dispatch_id, result):
        self.outcomes[dispatch_id] = result
        return SETTLE.Stored

    def outcome(self, dispatch_id, receipt_id):
        return self.outcomes.get(dispatch_id)


def test_python_durable_store_answers_through_the_adaptor():
    journal = Journal()
    receipt = dispatch_receipt()
    # The base class's bound methods go through the engine interface to the Python overrides.
    assert v.ProviderDispatchReceiptStore.persist(journal, receipt) == PUT.Stored
    assert journal.calls == [("persist", receipt.id)]
    assert v.ProviderDispatchReceiptStore.state(journal, "d1") == S.AdmittedPending
    assert v.ProviderDispatchReceiptStore.state(journal, "nope") == S.Missing
    assert isinstance(journal, v.ProviderDispatchReceiptStore)


def test_durable_base_without_overrides():
    store = v.DurableProviderDispatchReceiptStore()
    with pytest.raises(RuntimeError, match=r'pure virtual function "DurableProviderDispatchReceiptStore::persist"'):
        store.persist(dispatch_receipt())
    assert store.state("anything") == S.Unavailable
    assert not hasattr(store, "settle")


class BadPersist(v.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        return 0


class RecursingPersist(v.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        return v.ProviderDispatchReceiptStore.persist(self, receipt)


def test_adaptor_failures():
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        v.ProviderDispatchReceiptStore.persist(BadPersist(), dispatch_receipt())
    with pytest.raises(RuntimeError, match="pure virtual function"):
        v.ProviderDispatchReceiptStore.persist(RecursingPersist(), dispatch_receipt())

    class NoInit(v.DurableProviderDispatchReceiptStore):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="must be called when overriding __init__"):
        NoInit()


def test_store_kinds():
    assert not isinstance(v.InMemoryProviderDispatchReceiptStore(), v.DurableProviderDispatchReceiptStore)
    with pytest.raises(TypeError, match="No constructor defined"):
        v.ProviderDispatchReceiptStore()


def test_engine_reconciles_through_a_python_store_from_its_own_thread():
    from vantorel_engine import _testing as testing

    journal = Journal()
    receipt = dispatch_receipt()
    persisted, state, state_of = testing.reconcile_on_native_thread(journal, receipt, "binding-1")
    assert (persisted, state, state_of) == (PUT.Stored.value, S.AdmittedPending.value, S.AdmittedPending.value)
    assert journal.calls == [("persist_receipt", "binding-1"), ("persist", receipt.id), ("state_of", "binding-1")]

    class PersistOnly(v.DurableProviderDispatchReceiptStore):
        def persist(self, receipt):
            return PUT.Stored

    # Without a state of its own a Python store cannot tell the engine anything.
    assert testing.reconcile_on_native_thread(PersistOnly(), receipt, "b")[1:] == (
        S.Unavailable.value, S.Unavailable.value)


def test_engine_stores_check_the_binding():
    from vantorel_engine import _testing as testing

    store = v.InMemoryProviderDispatchReceiptStore()
    receipt = dispatch_receipt(binding="binding-1")
    assert testing.reconcile_on_native_thread(store, receipt, "binding-1") == (
        PUT.Stored.value, S.AdmittedPending.value, S.AdmittedPending.value)
    with pytest.raises(ValueError, match="was made for binding \"binding-1\", not \"other\""):
        testing.reconcile_on_native_thread(store, receipt, "other")
