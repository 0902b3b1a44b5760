"""A checkpoint store written in Python over a list, with only the required operations (pending
writes fall back to nothing, so the engine keeps them inside the checkpoints); safe to share
between threads."""

import threading

from vantorel_engine import _vantorel as v


class ListStore(v.CheckpointStore):
    def __init__(self):
        super().__init__()
        self.saved = []
        self.lock = threading.Lock()

    def save(self, checkpoint):
        with self.lock:
            self.saved = [c for c in self.saved if c.id != checkpoint.id] + [checkpoint]

    def load_latest(self, thread_id):
        mine = [c for c in self.saved if c.thread_id == thread_id]
        return mine[-1] if mine else None

    def load_by_id(self, checkpoint_id):
        return next((c for c in self.saved if c.id == checkpoint_id), None)

    def list(self, thread_id, limit):
        mine = [c for c in reversed(self.saved) if c.thread_id == thread_id]
        return mine if limit < 0 else mine[:limit]

    def delete_thread(self, thread_id):
        self.saved = [c for c in self.saved if c.thread_id != thread_id]
