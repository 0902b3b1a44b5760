"""Assemble time against the window size, beside a plain copy of the same messages: the ratio
should stay flat as the window grows tenfold (assembly is linear in the window)."""

from vantorel_engine import _vantorel as v

import workload
from common import best_of


def measure(size: int) -> dict:
    store = v.InMemoryContextStore()
    feed = v.ContextStoreFeed(workload.OWNER, workload.FEED)
    chain = workload.records(size)
    for record in chain:
        store.append_history(feed, record, None)
    data = v.ContextEpochData()
    data.run_id, data.sequence, data.feed_id = "bench", 1, workload.FEED
    data.raw_from_sequence, data.raw_through_sequence = 1, size
    data.raw_window_digest = store.snapshot_history(feed, 1, size).digest
    epoch = v.ContextEpoch.create(data)
    assembler = v.RuntimeTurnAssembler(store)
    params = v.CompletionParams()
    params.model = "m"
    messages = [r.message for r in chain]
    repeat = 5 if size >= 10000 else 9
    return {
        "plain copy of the messages": best_of(lambda: v.ChatMessageList(messages), repeat=repeat),
        "RuntimeTurnAssembler.assemble": best_of(
            lambda: assembler.assemble(workload.OWNER, epoch, params), repeat=repeat),
    }
