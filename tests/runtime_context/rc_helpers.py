"""Builders of runtime-context records shared by the runtime-context tests."""
import vantorel_engine as v

OWNER = "owner-1"
FEED = "feed-1"


def message(role, content):
    m = v.ChatMessage()
    m.role = role
    m.content = content
    return m


def history_record(sequence, predecessor=None, role="user", content=None, feed=FEED,
                   trust=None):
    data = v.RuntimeHistoryRecordData()
    data.feed_id = feed
    data.sequence = sequence
    data.message_id = f"m{sequence}"
    data.message = message(role, content if content is not None else f"message {sequence}")
    if trust is not None:
        data.trust = trust
    data.predecessor_id = predecessor
    return v.RuntimeHistoryRecord.create(data)


def feed_records(count, feed=FEED, roles=("user", "assistant")):
    """`count` records chained from sequence 1, alternating `roles`."""
    records, previous = [], None
    for seq in range(1, count + 1):
        role = roles[(seq - 1) % len(roles)]
        trust = v.RuntimeTrustClass.ModelOutput if role == "assistant" else None
        record = history_record(seq, previous, role=role, feed=feed, trust=trust)
        records.append(record)
        previous = record.id
    return records


def artifact(content="context", kind=None, placement=None, priority=0, required=False,
             producer="producer-1"):
    data = v.ContextArtifactData()
    data.producer_id = producer
    data.content = content
    if kind is not None:
        data.kind = kind
    if placement is not None:
        data.placement = placement
    data.priority = priority
    data.required = required
    return v.ContextArtifact.create(data)


def epoch(window_digest="", raw_from=0, raw_through=0, artifact_ids=(), feed=FEED, sequence=1,
          predecessor=None):
    data = v.ContextEpochData()
    data.run_id = "run-1"
    data.sequence = sequence
    data.predecessor_id = predecessor
    data.feed_id = feed
    data.raw_from_sequence = raw_from
    data.raw_through_sequence = raw_through
    data.raw_window_digest = window_digest
    data.artifact_ids = list(artifact_ids)
    return v.ContextEpoch.create(data)


def fill(store, records, owner=OWNER, feed=FEED):
    for record in records:
        assert store.append_history(v.ContextStoreFeed(owner, feed), record, None) == \
            v.ContextStoreAppendResult.Appended


def window_epoch(store, count, artifacts=(), owner=OWNER):
    """Stores `count` records and `artifacts`, and returns an epoch over the whole window."""
    fill(store, feed_records(count), owner)
    for a in artifacts:
        store.put_artifact(owner, a)
    rng = store.snapshot_history(v.ContextStoreFeed(owner, FEED), 1, count)
    return epoch(rng.digest, 1, count, [a.id for a in artifacts])


def dispatch_receipt(dispatch_id="d1", binding="binding-1", model="m"):
    data = v.ProviderDispatchReceiptData()
    data.dispatch_id = dispatch_id
    data.provider_binding_identity = binding
    data.assembly_receipt_id = "sha256:" + "a" * 64
    data.normalized_request_digest = "sha256:" + "b" * 64
    data.model = model
    return v.ProviderDispatchReceipt.create(data)


def outcome(receipt, state=None, response_digest="sha256:" + "c" * 64, error=""):
    data = v.ProviderDispatchOutcomeReceiptData()
    data.dispatch_id = receipt.dispatch_id
    data.dispatch_receipt_id = receipt.id
    data.state = state if state is not None else v.ProviderDispatchState.Succeeded
    data.response_digest = response_digest if data.state == v.ProviderDispatchState.Succeeded else ""
    data.error = error
    return v.ProviderDispatchOutcomeReceipt.create(data)
