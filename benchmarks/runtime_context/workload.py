"""The shared input: a chain of history records of ~200-byte messages, built ahead of timing."""

from vantorel_engine import _vantorel as v

OWNER = "bench-owner"
FEED = "bench-feed"


def message(role: str, seq: int) -> "v.ChatMessage":
    m = v.ChatMessage()
    m.role = role
    m.content = f"turn {seq}: " + "lorem ipsum dolor sit amet " * 7
    return m


def records(count: int, feed: str = FEED) -> list:
    out, previous = [], None
    for seq in range(1, count + 1):
        data = v.RuntimeHistoryRecordData()
        data.feed_id = feed
        data.sequence = seq
        data.message_id = f"m{seq}"
        data.message = message("user" if seq % 2 else "assistant", seq)
        if seq % 2 == 0:
            data.trust = v.RuntimeTrustClass.ModelOutput
        data.predecessor_id = previous
        record = v.RuntimeHistoryRecord.create(data)
        out.append(record)
        previous = record.id
    return out


def small_checkpoints(count: int) -> list:
    """Checkpoints of one small channel, the smallest commit the checkpoint store makes."""
    out, parent = [], ""
    for step in range(count):
        c = v.Checkpoint()
        c.id = v.Checkpoint.generate_id()
        c.thread_id = "bench"
        c.parent_id = parent
        c.step = step
        c.channel_values = {"turn": f"turn {step}: " + "lorem ipsum dolor sit amet " * 7}
        c.channel_versions = {"turn": step + 1}
        out.append(c)
        parent = c.id
    return out
