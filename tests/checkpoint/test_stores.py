import os
import signal
import subprocess
import sys
import textwrap
import time
import urllib.parse

import pytest

from vantorel_engine import _vantorel as v


def _checkpoint(thread, step, values, parent="", versions=None):
    c = v.Checkpoint()
    c.id = v.Checkpoint.generate_id()
    c.thread_id = thread
    c.parent_id = parent
    c.step = step
    c.channel_values = values
    c.channel_versions = versions if versions is not None else {k: step for k in values}
    return c


@pytest.fixture(params=["memory", "sqlite", "postgres"])
def store_factory(request, tmp_path):
    """A callable that opens the store, again on the same data for the durable kinds."""
    if request.param == "memory":
        store = v.InMemoryCheckpointStore()
        return lambda: store
    if request.param == "sqlite":
        path = str(tmp_path / "checkpoints.db")
        return lambda: v.SqliteCheckpointStore(path)
    uri = request.getfixturevalue("postgres_uri")
    return lambda: v.PostgresCheckpointStore(uri, pool_size=2)


class TestEveryStore:
    def test_checkpoints_round_trip_and_survive_reopening(self, store_factory):
        store = store_factory()
        c = _checkpoint("t1", 3, {"messages": [{"role": "user", "content": "hi"}], "n": 1})
        c.current_node = "agent"
        c.next_nodes = ["tools"]
        c.interrupt_phase = v.CheckpointPhase.NodeInterrupt
        c.barrier_state = {"join": {"a", "b"}}
        c.metadata = {"source": "test"}
        c.timestamp = 42
        store.save(c)
        del store

        got = store_factory().load_by_id(c.id)
        assert isinstance(got, v.Checkpoint)
        assert (got.thread_id, got.step, got.timestamp, got.current_node) == ("t1", 3, 42, "agent")
        assert got.channel_values == c.channel_values
        assert got.channel_versions == c.channel_versions
        assert got.next_nodes == ["tools"]
        assert got.interrupt_phase == v.CheckpointPhase.NodeInterrupt
        assert got.barrier_state == {"join": {"a", "b"}}
        assert got.metadata == {"source": "test"}
        assert store_factory().load_by_id("no-such-id") is None
        assert store_factory().load_latest("no-such-thread") is None

    def test_list_is_newest_first_with_limits(self, store_factory):
        store = store_factory()
        parent = ""
        ids = []
        for step in range(5):
            c = _checkpoint("t", step, {"x": step}, parent)
            store.save(c)
            ids.append(parent := c.id)
        assert [c.id for c in store.list("t")] == ids[::-1]
        assert [c.id for c in store.list("t", 2)] == ids[:2:-1][:2]
        assert [c.id for c in store.list("t", -1)] == ids[::-1]
        assert store.list("t", 0) == []
        assert store.load_latest("t").id == ids[-1]
        with pytest.raises(TypeError):
            store.list("t", 2147483648)

    def test_pending_writes_and_thread_deletion(self, store_factory):
        store = store_factory()
        c = _checkpoint("t", 0, {"x": 1})
        store.save(c)
        for task in ("a", "b"):
            w = v.PendingWrite()
            w.task_id = task
            w.node_name = "node_" + task
            w.writes = [{"channel": "x", "value": task, "mode": 0}]
            w.step = 1
            store.put_writes("t", c.id, w)
        got = store_factory().get_writes("t", c.id)
        assert [(w.task_id, w.node_name, w.writes, w.step) for w in got] == [
            ("a", "node_a", [{"channel": "x", "value": "a", "mode": 0}], 1),
            ("b", "node_b", [{"channel": "x", "value": "b", "mode": 0}], 1),
        ]
        store.clear_writes("t", c.id)
        assert store.get_writes("t", c.id) == []

        store.put_writes("t", c.id, v.PendingWrite())
        store.delete_thread("t")
        assert store.list("t") == []
        assert store.get_writes("t", c.id) == []
        assert store.load_by_id(c.id) is None

    def test_non_finite_numbers_read_back(self, store_factory):
        # The durable stores once wrote them as null.
        nan, inf = float("nan"), float("inf")
        store = store_factory()
        c = _checkpoint("t", 0, {"x": [nan, inf, -inf, "NaN", 0.5]}, versions={"x": 1})
        c.metadata = {"score": -inf}
        store.save(c)
        w = v.PendingWrite()
        w.task_id = "a"
        w.writes = [{"channel": "x", "value": nan, "mode": 0}]
        store.put_writes("t", c.id, w)
        got = store_factory().load_by_id(c.id)
        x = got.channel_values["x"]
        assert x[0] != x[0] and x[1:] == [inf, -inf, "NaN", 0.5]
        assert got.metadata == {"score": -inf}
        value = store_factory().get_writes("t", c.id)[0].writes[0]["value"]
        assert value != value

    def test_is_a_checkpoint_store(self, store_factory):
        assert isinstance(store_factory(), v.CheckpointStore)

    def test_an_id_holding_a_nul_is_refused_before_anything_is_read_or_stored(self, store_factory):
        # PostgreSQL text ends at a NUL: "session\x00alice" would read as "session", so one
        # user's thread could read another's. No store takes such an id.
        store = store_factory()
        plain = _checkpoint("session", 0, {"x": "plain"})
        store.save(plain)
        by_thread = _checkpoint("session\x00alice", 0, {"x": "alice"})
        by_id = _checkpoint("t", 0, {"x": "bob"})
        by_id.id = plain.id + "\x00bob"
        by_parent = _checkpoint("t", 1, {"x": "bob"}, parent=plain.id + "\x00")
        write = v.PendingWrite()
        calls = {
            "save by thread": lambda: store.save(by_thread),
            "save by id": lambda: store.save(by_id),
            "save by parent": lambda: store.save(by_parent),
            "load_latest": lambda: store.load_latest("session\x00alice"),
            "load_by_id": lambda: store.load_by_id(plain.id + "\x00bob"),
            "list": lambda: store.list("session\x00"),
            "delete_thread": lambda: store.delete_thread("session\x00alice"),
            "put_writes": lambda: store.put_writes("session", plain.id + "\x00", write),
            "get_writes": lambda: store.get_writes("session\x00", plain.id),
            "clear_writes": lambda: store.clear_writes("session", plain.id + "\x00"),
        }
        for name, call in calls.items():
            with pytest.raises(ValueError, match=r'id ".*\\x00.*" holds a NUL character') as error:
                call()
            assert "\x00" not in str(error.value), name
        assert [(c.id, c.channel_values) for c in store_factory().list("session")] == [(plain.id, {"x": "plain"})]
        assert store.list("t") == [] and store.get_writes("session", plain.id) == []

    @pytest.mark.parametrize("parent, child", [
        ([1, 2], [1.0, 2.0]), (0, -0.0), (0.0, -0.0), (-0.0, 0.0), (1.5, 1.5000000000000002),
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
    ], ids=["integers then floats", "zero then minus zero", "float zero then minus zero",
            "minus zero then zero", "nearby floats", "keys reordered"])
    def test_a_value_equal_to_its_parents_but_not_the_same_reads_back_as_saved(self, store_factory, parent, child):
        import json

        store = store_factory()
        # Short and long forms: SQLite keeps values of up to 64 bytes inside the record.
        first = _checkpoint("t", 0, {"short": parent, "long": [parent, LONG]}, versions={"short": 1, "long": 1})
        store.save(first)
        # Saved by hand at the parent's versions, as an edit would be.
        second = _checkpoint("t", 1, {"short": child, "long": [child, LONG]}, first.id, {"short": 1, "long": 1})
        store.save(second)
        for c, value in ((first, parent), (second, child)):
            got = store_factory().load_by_id(c.id).channel_values
            assert json.dumps(got) == json.dumps({"short": value, "long": [value, LONG]})


LONG = "over sixty-four bytes, so that SQLite keeps it apart from the row. " * 2


def _edited_child(save):
    """A child saved at its parent's versions with a new value: a checkpoint copied and edited
    by hand, its versions copied unchanged."""
    parent = _checkpoint("t", 0, {"short": "old", "long": LONG + "old"}, versions={"short": 1, "long": 1})
    save(parent)
    child = _checkpoint("t", 1, {"short": "new", "long": LONG + "new"}, parent.id, dict(parent.channel_versions))
    save(child)
    return child.id


def _moved_id(save):
    """An id saved again under another thread lands as that thread's newest."""
    x = _checkpoint("a", 0, {"x": LONG})
    save(x)
    b1 = _checkpoint("b", 0, {"x": 1})
    save(b1)
    b2 = _checkpoint("b", 1, {"x": 2}, b1.id)
    save(b2)
    x.thread_id, x.parent_id, x.step = "b", b2.id, 2
    save(x)
    return x.id


@pytest.mark.parametrize("scenario", [_edited_child, _moved_id], ids=["edited child", "moved id"])
def test_every_store_reads_back_what_was_saved_as_memory_does(store_factory, scenario):
    def outcome(saving, reading):
        latest = scenario(saving.save)
        return {"lists": {t: [(c.step, c.channel_values) for c in reading.list(t, -1)] for t in ("a", "b", "t")},
                "latest": [getattr(reading.load_latest(t), "id", None) == latest for t in ("a", "b", "t")],
                "by id": reading.load_by_id(latest).channel_values}

    memory = v.InMemoryCheckpointStore()
    assert outcome(store_factory(), store_factory()) == outcome(memory, memory)


class _SaveParentAgain:
    """Saves the checkpoint its run continues from again, in place: same id and versions, the
    document edited."""
    store = None

    def run(self, input):
        parent = self.store.load_latest("edited")
        parent.channel_values = dict(parent.channel_values, doc="edited by hand. " + LONG)
        self.store.save(parent)
        return v.ChannelWrite("n", 1)


def test_a_parent_saved_again_in_place_leaves_the_runs_next_checkpoint_its_own_value(store_factory):
    store = store_factory()
    _SaveParentAgain.store = store
    v.NodeFactory.register_type("save_parent_again", lambda name, config, ctx: _SaveParentAgain())
    graph = {"name": "edit", "channels": {"doc": {}, "n": {}},
             "nodes": {"edit": {"type": "save_parent_again"}},
             "edges": [{"from": "__start__", "to": "edit"}, {"from": "edit", "to": "__end__"}]}
    engine = v.GraphEngine.compile(graph, v.NodeContext(), store)
    engine.run(v.RunConfig(thread_id="edited", input={"doc": LONG, "n": 0}))
    latest, parent = store_factory().list("edited", 2)
    assert latest.parent_id == parent.id
    assert latest.channel_values == {"doc": LONG, "n": 1}
    assert parent.channel_values["doc"] == "edited by hand. " + LONG
    assert latest.channel_versions["doc"] == parent.channel_versions["doc"]


def test_a_branched_history_lists_as_in_memory_at_every_limit(store_factory):
    """Six in a line, then a seventh whose parent is the oldest (a put with an older parent)."""
    def ids(store):
        line = []
        for step in range(6):
            c = _checkpoint("t", step, {"x": step, "long": LONG}, line[-1] if line else "",
                            {"x": step + 1, "long": 1})
            store.save(c)
            line.append(c.id)
        branch = _checkpoint("t", 1, {"x": 99, "long": LONG}, line[0], {"x": 99, "long": 1})
        store.save(branch)
        return line + [branch.id]

    memory = v.InMemoryCheckpointStore()
    mine, store = ids(memory), store_factory()
    theirs = ids(store)
    rename = dict(zip(theirs, mine))
    for limit in (*range(1, 8), -1):
        assert [rename[c.id] for c in store.list("t", limit)] == [c.id for c in memory.list("t", limit)], limit


def test_unchanged_channels_are_stored_once(tmp_path):
    """Ten channels, one changing per step: each step adds one blob, not ten."""
    store = v.SqliteCheckpointStore(str(tmp_path / "c.db"))
    values = {f"c{i}": f"value {i}" * 100 for i in range(10)}
    versions = {k: 1 for k in values}
    parent = ""
    for step in range(20):
        if step:
            values["c3"] = f"changed at {step}"
            versions["c3"] = step + 1
        c = _checkpoint("t", step, dict(values), parent, dict(versions))
        store.save(c)
        parent = c.id
    assert store.blob_count == 10 + 19
    assert store.load_latest("t").channel_values == values
    store.delete_thread("t")
    assert store.blob_count == 0


def test_blob_count_is_only_on_sqlite(postgres_uri):
    assert not hasattr(v.InMemoryCheckpointStore(), "blob_count")
    assert not hasattr(v.PostgresCheckpointStore(postgres_uri, 1), "blob_count")
    assert v.SqliteCheckpointStore(":memory:").blob_count == 0


def test_sqlite_memory_path_writes_no_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = v.SqliteCheckpointStore(":memory:")
    store.save(_checkpoint("t", 0, {"x": 1}))
    assert store.load_latest("t").channel_values == {"x": 1}
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("content, message", [
    (b"plain text notes, not a database" + b"x" * 4096, "not a SQLite database"),
    (b"SQLite format 3\x00" + b"\xff" * 4000, "corrupt"),
])
def test_sqlite_refuses_a_file_that_is_not_a_checkpoint_database(tmp_path, content, message):
    path = tmp_path / "foreign.db"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match=message):
        v.SqliteCheckpointStore(str(path))
    assert path.read_bytes() == content


DEEP = "[" * 70000 + "]" * 70000


@pytest.mark.parametrize("table, text, message", [
    ("vantorel_checkpoints", "{not json", "not valid JSON"),
    ("vantorel_checkpoints", '[2, "", "three", 0, 0, "", [], {}, null, 4, null, []]',
     'field "step" holds string'),
    ("vantorel_checkpoints", '[2, "", 0, 0, 0, "", [], {}, %s, 4, null, []]' % DEEP,
     "more than 1024 levels deep"),
    ("vantorel_checkpoints", '{"step": 3}', "not a checkpoint of this store's layout"),
    ("vantorel_checkpoints", '[2, "", 0, 0, 0, "", [], {}, null, 4, null, [["x", 1, null, 99]]]',
     'is damaged: the value of channel "x" of checkpoint .* is missing'),
    ("vantorel_checkpoint_blobs", "{not json", "not valid JSON"),
    ("vantorel_checkpoint_blobs", DEEP, "more than 1024 levels deep"),
])
def test_sqlite_corrupt_data_names_the_checkpoint(tmp_path, table, text, message):
    import hashlib
    import sqlite3

    path = str(tmp_path / "c.db")
    # Large enough to be kept in a blob of its own.
    c = _checkpoint("t", 0, {"x": "x" * 100})
    v.SqliteCheckpointStore(path).save(c)
    # Each text comes with what vouches for it, so that reading it gets as far as decoding: a
    # record as written before checksums, a blob with the digest of its new text.
    with sqlite3.connect(path) as db:
        if table == "vantorel_checkpoints":
            db.execute("UPDATE vantorel_checkpoints SET record = ?, sum = NULL", (text,))
        else:
            digest = hashlib.sha256(text.encode()).digest()[:16]
            db.execute("UPDATE vantorel_checkpoint_blobs SET data = ?, digest = ?, sum = NULL", (text, digest))
    with pytest.raises(RuntimeError, match=message) as info:
        v.SqliteCheckpointStore(path).load_by_id(c.id)
    assert f"checkpoint {c.id} " in str(info.value)
    assert "json.exception" not in str(info.value)
    # The words programs test for to tell damage from a passing failure.
    assert "is damaged" in str(info.value) and "Restore the file from a backup" in str(info.value)


def _our_table_of_another_program(path):
    return "CREATE TABLE vantorel_checkpoints (name TEXT)"


def _meta_says(key, value):
    def make(path):
        v.SqliteCheckpointStore(path).save(_checkpoint("t", 0, {"x": 1}))
        return f"UPDATE vantorel_checkpoint_meta SET value = '{value}' WHERE key = '{key}'"
    return make


@pytest.mark.parametrize("make, message", [
    (_our_table_of_another_program, "not written by this checkpoint store"),
    (_meta_says("schema_version", "7"), "schema version 7"),
    (_meta_says("schema_format", "someone-else"), "foreign schema record"),
], ids=["foreign-tables", "newer-version", "foreign-format"])
def test_sqlite_refuses_a_file_of_another_program_or_version_and_leaves_it_untouched(tmp_path, make, message):
    import sqlite3

    path = str(tmp_path / "c.db")
    sql = make(path)
    with sqlite3.connect(path) as db:
        db.execute(sql)
    # In rollback-journal mode, whose header the switch to write-ahead logging would change.
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA journal_mode = DELETE").fetchone() == ("delete",)
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError, match=message):
        v.SqliteCheckpointStore(path)
    assert open(path, "rb").read() == before


def test_sqlite_open_failure_names_the_path(tmp_path):
    path = str(tmp_path / "missing-folder" / "c.db")
    with pytest.raises(RuntimeError, match="missing-folder"):
        v.SqliteCheckpointStore(path)


_WRITER = textwrap.dedent("""
    import sys
    from vantorel_engine import _vantorel as v
    path, thread, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    store = v.SqliteCheckpointStore(path)
    parent = ""
    print("ready", flush=True)
    for step in range(count):
        c = v.Checkpoint()
        c.id = v.Checkpoint.generate_id()
        c.thread_id, c.parent_id, c.step = thread, parent, step
        c.channel_values = {"step": step, "payload": "x" * 2000 + str(step)}
        c.channel_versions = {"step": step, "payload": step}
        store.save(c)
        parent = c.id
""")


def test_processes_share_one_sqlite_file(tmp_path):
    path = str(tmp_path / "shared.db")
    procs = [subprocess.Popen([sys.executable, "-c", _WRITER, path, f"t{i}", "60"],
                              stdout=subprocess.DEVNULL) for i in range(3)]
    for p in procs:
        assert p.wait(timeout=60) == 0
    store = v.SqliteCheckpointStore(path)
    for i in range(3):
        history = store.list(f"t{i}", -1)
        assert [c.step for c in history] == list(range(59, -1, -1))


def test_sqlite_survives_a_writer_killed_mid_save(tmp_path):
    """SIGKILL at an arbitrary point: every checkpoint that is listed loads whole and correct."""
    path = str(tmp_path / "killed.db")
    proc = subprocess.Popen([sys.executable, "-c", _WRITER, path, "t", "100000"],
                            stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"ready"
    store = v.SqliteCheckpointStore(path)
    deadline = time.monotonic() + 30
    while not store.list("t", 1) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)

    store = v.SqliteCheckpointStore(path)
    history = store.list("t", -1)
    assert history, "the writer saved nothing before it was killed"
    steps = [c.step for c in history]
    assert steps == list(range(len(steps) - 1, -1, -1))
    for c in history:
        assert c.channel_values == {"step": c.step, "payload": "x" * 2000 + str(c.step)}
    # The file still takes writes after the crash.
    store.save(_checkpoint("t", len(steps), {"step": -1}, history[0].id))
    assert store.load_latest("t").step == len(steps)


class TestPostgres:
    def test_a_store_waits_for_a_restarting_server(self, postgres_uri):
        from urllib.parse import urlsplit

        server_port = urlsplit(postgres_uri).port
        relay = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(__file__), "tcp_relay.py"),
             str(server_port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(relay.stdout.readline())
            uri = postgres_uri.replace(f":{server_port}/", f":{port}/") + "?connect_timeout=60"
            store = v.PostgresCheckpointStore(uri, pool_size=1)
            store.save(_checkpoint("t", 0, {"x": 0}))
            # The next save meets the dropped connection, then refused ones until the relay is
            # back; it once failed at the first refusal.
            relay.stdin.write("restart 1\n")
            relay.stdin.flush()
            assert relay.stdout.readline() == "down\n"
            store.save(_checkpoint("t", 1, {"x": 1}))
            assert relay.stdout.readline() == "up\n"
            assert [c.step for c in store.list("t")] == [1, 0]
            assert store.reconnect_count >= 1
        finally:
            relay.kill()
            relay.wait()

    def test_pool_and_reconnection_after_terminated_backends(self, postgres_uri, postgres_admin):
        store = v.PostgresCheckpointStore(postgres_uri, pool_size=3)
        assert store.pool_size == 3
        assert store.reconnect_count == 0
        store.save(_checkpoint("t", 0, {"x": 0}))
        db = postgres_uri.rsplit("/", 1)[1]
        postgres_admin(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       f"WHERE datname = '{db}' AND pid <> pg_backend_pid()")
        for step in range(1, 6):
            store.save(_checkpoint("t", step, {"x": step}))
        assert [c.step for c in store.list("t")] == [5, 4, 3, 2, 1, 0]
        assert store.reconnect_count >= 1

    def test_password_never_appears_in_errors(self):
        secret = "hunter2-Secret"
        for conn in (f"postgresql://alice:{secret}@127.0.0.1:1/app",
                     f"host=127.0.0.1 port=1 user=alice password={secret}",
                     f"postgresql://alice:{secret}@127.0.0.1:1/app?nonsense=1"):
            with pytest.raises(RuntimeError) as info:
                v.PostgresCheckpointStore(conn, 1)
            assert secret not in str(info.value)
            assert secret not in repr(info.value)

    # The password's two halves; a connection string can split it at the character between them.
    # A tail of three characters is too short to mask wherever it stands, and still never shown.
    LEFT, RIGHT, TAIL = "Pw1xK", "Qz9yJ", "q7z"

    @pytest.mark.parametrize("template, says", [
        # URI user parts: an unencoded '@' or '/' moves the split, a stray '%' is a bad escape.
        ("postgresql://postgres:{L}@{R}@{server}/postgres", "could not translate host name"),
        ("postgresql://postgres:{L}@{R}@{server}/nosuchdb", "could not translate host name"),
        ("postgresql://postgres:{L}@{T}@{server}/postgres", "cannot connect to ****@"),
        ("postgresql://postgres:{L}/{T}@{server}/postgres", "port"),
        ("postgresql://postgres:{L}/{R}@{server}/postgres", "port"),
        ("postgresql://postgres:{L}%{R}@{server}/postgres", "percent-encoded"),
        ("postgres://postgres:{L}%2{R}@{server}/postgres", "percent-encoded"),
        ("postgresql://postgres:{L}[{R}@[::1", "IPv6"),
        # Query parameters.
        ("postgresql://postgres@{server}/postgres?password={L}&{R}", "query parameter"),
        ("postgresql://postgres@{server}/postgres?password={L}%zz{R}", "percent-encoded"),
        # key=value strings: unquoted with a blank, quoted, unterminated.
        ("host={host} port={port} user=postgres password={L} {R}", "missing"),
        ("host={host} port={port} user=postgres dbname=nosuchdb password='{L} {R}'", "nosuchdb"),
        ("host={host} port={port} user=postgres password='{L} \\' {R}", "unterminated"),
        ("host={host} port={port} user=postgres password = '{L}@{R}", "unterminated"),
    ])
    def test_no_part_of_the_password_reaches_an_error(self, postgres_admin, template, says):
        server = os.environ["VANTOREL_TEST_POSTGRES_URI"].split("@", 1)[1].split("/", 1)[0]
        host, port = server.rsplit(":", 1)
        conn = template.format(L=self.LEFT, R=self.RIGHT, T=self.TAIL, server=server, host=host, port=port)
        with pytest.raises(RuntimeError) as info:
            v.PostgresCheckpointStore(conn, 1)
        message = str(info.value) + repr(info.value)
        assert says in message
        assert self.LEFT not in message and self.RIGHT not in message and self.TAIL not in message, message

    @pytest.mark.parametrize("password", ["p@ss/w%rd", "it's a 'pass' \\ word"])
    def test_passwords_with_special_characters_still_connect(self, postgres_uri, password):
        server, db = postgres_uri.split("@", 1)[1].split("/", 1)
        host, port = server.rsplit(":", 1)
        quoted = password.replace("\\", "\\\\").replace("'", "\\'")
        for conn in (f"postgresql://postgres:{urllib.parse.quote(password, safe='')}@{server}/{db}",
                     f"host={host} port={port} dbname={db} user=postgres password='{quoted}'"):
            store = v.PostgresCheckpointStore(conn, 1)  # the test server trusts loopback
            store.save(_checkpoint("t", 0, {"x": 1}))
            assert store.load_latest("t").channel_values == {"x": 1}

    @pytest.mark.parametrize("size, error", [(-1, TypeError), (0, ValueError)])
    def test_bad_pool_sizes(self, size, error):
        with pytest.raises(error):
            v.PostgresCheckpointStore("postgresql://127.0.0.1:1/none", size)

    def test_foreign_schema_is_refused(self, postgres_uri, postgres_sql):
        postgres_sql("CREATE TABLE vantorel_checkpoints (name text)")
        with pytest.raises(RuntimeError, match="not written by this checkpoint store"):
            v.PostgresCheckpointStore(postgres_uri, 1)

    def test_two_stores_share_the_database(self, postgres_uri):
        a = v.PostgresCheckpointStore(postgres_uri, 1)
        b = v.PostgresCheckpointStore(postgres_uri, 1)
        c = _checkpoint("shared", 0, {"x": "from a"})
        a.save(c)
        assert b.load_latest("shared").channel_values == {"x": "from a"}
