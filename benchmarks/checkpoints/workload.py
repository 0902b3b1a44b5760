"""The shared input: a 10-channel state of ~8 KB per channel, saved as a chain of checkpoints.

`changed` channels get a new value (and version) at every step; the rest keep theirs, as in a
graph where one node writes one channel per step. Values are random text, so database
compression cannot hide what is written.
"""

import base64
import random

from vantorel_engine import _vantorel as v

CHANNELS = 10
VALUE_BYTES = 8000


def value(channel: int, step: int) -> dict:
    noise = random.Random(channel * 1_000_003 + step).randbytes(VALUE_BYTES * 3 // 4)
    return {"channel": channel, "step": step, "text": base64.b64encode(noise).decode()}


def checkpoints(thread: str, steps: int, changed: int) -> list:
    """Built ahead of timing, so only the stores' work is measured."""
    out = []
    values = {f"ch{i}": value(i, 0) for i in range(CHANNELS)}
    versions = {name: 1 for name in values}
    parent = ""
    for step in range(steps):
        if step:
            for k in range(changed):
                i = (step + k) % CHANNELS
                values[f"ch{i}"] = value(i, step)
                versions[f"ch{i}"] = step + 1
        c = v.Checkpoint()
        c.id = v.Checkpoint.generate_id()
        c.thread_id = thread
        c.parent_id = parent
        c.step = step
        c.channel_values = values
        c.channel_versions = versions
        out.append(c)
        parent = c.id
    return out
