"""Small helpers for building test graphs, and a checkpoint store written in Python."""

import vantorel_engine as v


def chain(*names):
    """Edges __start__ -> names[0] -> ... -> __end__."""
    path = ["__start__", *names, "__end__"]
    return [{"from": a, "to": b} for a, b in zip(path, path[1:])]


def compile_graph(definition, store=True, ctx=None):
    return v.GraphEngine.compile(
        definition, ctx or v.NodeContext(), v.InMemoryCheckpointStore() if store else None
    )


class WritelessStore(v.CheckpointStore):
    """A store written in Python that keeps no pending writes of its own."""

    def __init__(self):
        super().__init__()
        self.saved = {}

    def save(self, checkpoint):
        self.saved[checkpoint.id] = checkpoint

    def load_latest(self, thread_id):
        mine = [c for c in self.saved.values() if c.thread_id == thread_id]
        return mine[-1] if mine else None

    def load_by_id(self, checkpoint_id):
        return self.saved.get(checkpoint_id)

    def list(self, thread_id, limit):
        mine = [c for c in reversed(list(self.saved.values())) if c.thread_id == thread_id]
        return mine if limit < 0 else mine[:limit]

    def delete_thread(self, thread_id):
        self.saved = {k: c for k, c in self.saved.items() if c.thread_id != thread_id}
