"""Ids made in fork children: a process that ran a graph forks four children, which make ids at
once (in the millisecond the parent makes its own) and run the graph on threads of their own.
No id repeats, and over one PostgreSQL store opened before the fork every thread is one line of
checkpoints with one head.

Each case runs in its own interpreter, so that a child that would wait for ever fails the
case's time bound instead.
"""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

_SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    import vantorel_engine as v

    NODES = 4

    class Count:
        def __init__(self, n):
            self.write = v.ChannelWrite("count", n, v.ChannelWrite.Mode.OVERWRITE)
        def run(self, input):
            return self.write

    v.NodeFactory.register_type("fork_ids_count", lambda name, config, ctx: Count(int(name[1:])))
    names = [f"n{i}" for i in range(NODES)]
    path = ["__start__", *names, "__end__"]
    definition = {"name": "fork_ids", "channels": {"count": {"default": 0}},
                  "nodes": {name: {"type": "fork_ids_count"} for name in names},
                  "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])]}

    kind, where = sys.argv[1], sys.argv[2]
    store = v.InMemoryCheckpointStore() if kind == "memory" else v.PostgresCheckpointStore(where, 2)
    engine = v.GraphEngine.compile(definition, v.NodeContext(), store)

    def made_here(thread):
        ids = [v.Checkpoint.generate_id() for _ in range(50)]
        engine.run(v.RunConfig(thread_id=thread))
        return ids + [c.id for c in engine.get_state_history(thread, 100)]

    ids = made_here("parent")
    children = []
    for n in range(4):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                os.write(write, json.dumps(made_here(f"child-{n}")).encode())
                os._exit(0)
            except BaseException as error:
                print("child:", repr(error), file=sys.stderr, flush=True)
                os._exit(1)
        os.close(write)
        children.append((pid, read))
    ids += made_here("parent-after")
    for pid, read in children:
        with os.fdopen(read, "rb") as pipe:
            text = pipe.read()
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        ids += json.loads(text)
    repeated = sorted({i for i in ids if ids.count(i) > 1})
    assert not repeated, f"{len(repeated)} ids repeat: {repeated[:4]}"

    if kind == "postgres":
        for thread in ["parent", "parent-after"] + [f"child-{n}" for n in range(4)]:
            history = store.list(thread, -1)
            assert len(history) == NODES + 1, (thread, len(history))
            assert [c.parent_id for c in history] == [c.id for c in history[1:]] + [""], thread
            assert {c.thread_id for c in history} == {thread}
    print("ok", flush=True)
    """
)


@pytest.mark.parametrize("kind", ["memory", "postgres"])
def test_ids_made_in_fork_children_never_repeat(kind, request):
    where = request.getfixturevalue("postgres_uri") if kind == "postgres" else ""
    out = subprocess.run([sys.executable, "-c", _SCRIPT, kind, where], capture_output=True,
                         text=True, timeout=90)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[-2] == "ok", out.stdout
