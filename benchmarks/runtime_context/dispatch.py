"""One llm_call step against a loopback OpenAI-compatible server: direct provider calls beside
interposed dispatch (turn assembly, journal, hooks) with in-memory and SQLite stores."""

import itertools
import os
import sys

# The same loopback server the controlled-dispatch tests use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "runtime_context"))
from openai_loopback import OpenAILoopback  # noqa: E402

from vantorel_engine import _vantorel as vt

GRAPH = {"name": "one-step", "channels": {"messages": {"reducer": "append"}},
         "nodes": {"model": {"type": "llm_call"}},
         "edges": [{"from": vt.START_NODE, "to": "model"}, {"from": "model", "to": vt.END_NODE}]}
OWNER, FEED = "bench-owner", "bench-feed"


def _epoch(store, window):
    feed = vt.ContextStoreFeed(OWNER, FEED)
    previous = None
    for seq in range(1, window + 1):
        data = vt.RuntimeHistoryRecordData()
        data.feed_id, data.sequence, data.message_id = FEED, seq, f"m{seq}"
        data.message = vt.ChatMessage(role="user" if seq % 2 else "assistant", content=f"turn {seq} " * 8)
        if seq % 2 == 0:
            data.trust = vt.RuntimeTrustClass.ModelOutput
        data.predecessor_id = previous
        record = vt.RuntimeHistoryRecord.create(data)
        store.append_history(feed, record, None)
        previous = record.id
    rng = store.snapshot_history(feed, 1, window)
    data = vt.ContextEpochData()
    data.run_id, data.sequence, data.feed_id = "bench", 1, FEED
    data.raw_from_sequence, data.raw_through_sequence, data.raw_window_digest = 1, window, rng.digest
    return vt.ContextEpoch.create(data)


def measure(folder, best_of, window=8, runs=40):
    """Seconds per one-step run for each variant."""
    threads = itertools.count()
    results = {}
    with OpenAILoopback() as server:
        provider = vt.OpenAIProvider(api_key="k", base_url=server.url, allow_insecure_loopback=True)
        engine = vt.GraphEngine.compile(GRAPH, vt.NodeContext(provider=provider, model="m"))

        def one_run():
            engine.run(vt.RunConfig(thread_id=f"t{next(threads)}",
                                    input={"messages": [{"role": "user", "content": "hello"}]}))

        variants = [
            ("direct provider calls", None),
            ("interposed, memory stores", lambda: (vt.InMemoryContextStore(),
                                                   vt.InMemoryProviderDispatchReceiptStore())),
            ("interposed, SQLite stores", lambda: (
                vt.SQLiteContextStore(os.path.join(folder, "context.db")),
                vt.SQLiteProviderDispatchReceiptStore(os.path.join(folder, "dispatch.db")))),
        ]
        for name, make in variants:
            if make is None:
                engine.set_runtime_interposition(None)
            else:
                context, journal = make()
                controller = vt.RuntimeInterpositionController(provider, context, journal, "bench")
                controller.activate(OWNER, _epoch(context, window))
                engine.set_runtime_interposition(controller)
            one_run()  # warm the connection and the stores
            results[name] = best_of(one_run, repeat=5, number=runs)
        engine.set_runtime_interposition(None)
    return results
