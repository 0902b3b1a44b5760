"""Reads everything a SQLite checkpoint file holds after its bytes were damaged at random, and
reports every read that gave back something other than what was saved without refusing.
test_sqlite_damage.py runs it in a child process, so that a damaged file cannot take the test
run down with it:

    python damage_reads.py <folder> <first seed> <count>

prints one JSON object: the problems found, and how many damaged copies were refused somewhere.
"""

import json
import pathlib
import random
import sys

from vantorel_engine import _vantorel as v

THREADS = 8
STEPS = 4
# Every value the same in each thread: one blob that every thread's checkpoints share.
TERMS = "terms: net 30 days, " * 8

# What a refusal says: damage the store found, damage SQLite found, and a schema record that no
# longer reads as this store's (the store does not open at all).
REFUSALS = ("Restore the file from a backup", "file is not a database",
            "is not a vantorel checkpoint database", "has checkpoint schema version",
            "checkpoint tables without a schema record")


def values(thread, step):
    # The ledger changes every other step, so odd steps share their parent's blob.
    return {"count": step, "amount": f"approved-amount:{100 + step}",
            "ledger": f"ledger {thread} {step - step % 2}: " + "entry. " * 12, "terms": TERMS}


def write(path):
    store = v.SqliteCheckpointStore(str(path))
    for t in range(THREADS):
        thread, parent = f"thread-{t}", ""
        for step in range(STEPS):
            c = v.Checkpoint()
            # Fixed ids and times make the same file, and so the same damage, at every run.
            c.id = f"0190{t:04x}-{step:04x}-7000-8000-000000000000"
            c.timestamp = 1_700_000_000_000 + step
            c.thread_id = thread
            c.parent_id = parent
            c.step = step
            c.channel_values = values(thread, step)
            c.channel_versions = {"count": step + 1, "amount": step + 1,
                                  "ledger": step - step % 2 + 1, "terms": 1}
            c.metadata = {"source": "loop", "step": step}
            store.save(c)
            parent = c.id
        # Two tasks' writes: a damage that hides one must not read as that task never having run.
        for task in ("charge-card", "send-email"):
            w = v.PendingWrite()
            w.task_id = w.node_name = task
            w.writes = [{"channel": "amount", "value": f"{task}:{t}", "mode": "overwrite"}]
            store.put_writes(thread, parent, w)
    del store  # the last connection folds the write-ahead log into the file


def view(c):
    if c is None:
        return None
    return [c.id, c.thread_id, c.parent_id, c.step, c.channel_values, c.channel_versions, c.metadata]


def attempt(read):
    try:
        return read()
    except RuntimeError as error:
        return {"refused": str(error)}
    except Exception as error:  # such as text that is not UTF-8 handed back as a str
        return {"refused": f"not a refusal: {error!r}"}


def read_everything(path, ids):
    """Every read's result by a name for it; a refusal is {"refused": message}."""
    opened = attempt(lambda: v.SqliteCheckpointStore(str(path)))
    if isinstance(opened, dict):
        return {"open": opened}
    out = {}
    for thread, thread_ids in ids.items():
        out[f"load_latest {thread}"] = attempt(lambda: view(opened.load_latest(thread)))
        out[f"list {thread}"] = attempt(lambda: [view(c) for c in opened.list(thread, -1)])
        out[f"get_writes {thread}"] = attempt(
            lambda: [[w.task_id, w.writes] for w in opened.get_writes(thread, thread_ids[-1])])
        for checkpoint_id in thread_ids:
            out[f"load_by_id {checkpoint_id}"] = attempt(lambda: view(opened.load_by_id(checkpoint_id)))
    return out


def damage(data, rng, live):
    """One bit of a byte in use, or a short run of bytes, changed."""
    at = rng.choice(live)
    if rng.random() < 0.6:
        data[at] ^= 1 << rng.randrange(8)
    else:
        length = rng.randint(2, 16)
        data[at:at + length] = rng.randbytes(length)[:len(data) - at]


def main(folder, first, count):
    folder = pathlib.Path(folder)
    pristine = folder / "pristine.db"
    write(pristine)
    store = v.SqliteCheckpointStore(str(pristine))
    ids = {f"thread-{t}": [c.id for c in reversed(store.list(f"thread-{t}", -1))] for t in range(THREADS)}
    del store
    saved = read_everything(pristine, ids)
    assert not any(isinstance(r, dict) for r in saved.values()), saved
    original = pristine.read_bytes()
    # Bytes in use are mostly not zero; free space in a page mostly is.
    live = [i for i, byte in enumerate(original) if byte]
    problems, refused = [], 0
    for seed in range(first, first + count):
        rng = random.Random(seed)
        data = bytearray(original)
        damage(data, rng, live)
        copy = folder / f"damaged-{seed}.db"
        copy.write_bytes(data)
        got = read_everything(copy, ids)
        seen_refusal = False
        for name, result in got.items():
            if isinstance(result, dict):
                seen_refusal = True
                if not any(text in result["refused"] for text in REFUSALS):
                    problems.append(f"seed {seed}: {name} refused without naming damage: {result['refused']}")
            elif result != saved[name]:
                problems.append(f"seed {seed}: {name} read {json.dumps(result)[:300]}, "
                                f"saved {json.dumps(saved[name])[:300]}")
        refused += seen_refusal
        for leftover in folder.glob(f"damaged-{seed}.db*"):
            leftover.unlink()
    print(json.dumps({"problems": problems, "refused": refused}))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
