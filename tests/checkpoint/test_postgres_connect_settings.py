"""A PostgreSQL store connects where libpq (and so psql) would for the same connection string and
environment: a service file's settings beat the PG* variables and keep its connect_timeout,
every target_session_attrs value picks the server libpq picks (a primary and a standby made
with pg_basebackup -R), IPv4 addresses in any spelling getaddrinfo reads are taken as such, and
an error names the server wherever its host came from.

Each case opens the store in a child process with its own environment, saves a checkpoint when
it opens, and says which of two databases it landed in or what it failed with.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from urllib.parse import urlsplit

import pytest

import vantorel_engine as v

CHILD = textwrap.dedent("""
    import sys
    import vantorel_engine as v
    try:
        store = v.PostgresCheckpointStore(sys.argv[1], 1)
        c = v.Checkpoint()
        c.id = v.Checkpoint.generate_id()
        c.thread_id = "landed"
        store.save(c)
        print("saved")
    except Exception as error:
        print("failed: " + str(error).replace("\\n", " "))
""")


def _open(conn, env=None, timeout=60):
    base = {k: val for k, val in os.environ.items() if not k.startswith("PG")}
    out = subprocess.run([sys.executable, "-c", CHILD, conn], capture_output=True, text=True, timeout=timeout,
                         env={**base, **(env or {})})
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.fixture
def two_databases(postgres_uri, postgres_admin):
    """The fresh database of postgres_uri and one more, and a function that says which of them
    holds the checkpoint a case saved."""
    other = postgres_uri.rsplit("/", 1)[1] + "_b"
    postgres_admin(f"CREATE DATABASE {other}")
    uris = {"a": postgres_uri, "b": postgres_uri.rsplit("/", 1)[0] + "/" + other}

    def landed():
        found = [name for name, uri in uris.items() if v.PostgresCheckpointStore(uri, 1).load_latest("landed")]
        return found[0] if len(found) == 1 else found

    yield urlsplit(postgres_uri), {k: u.rsplit("/", 1)[1] for k, u in uris.items()}, landed
    postgres_admin(f"DROP DATABASE IF EXISTS {other} WITH (FORCE)")


@pytest.fixture
def silent_port():
    listener = socket.create_server(("127.0.0.1", 0))
    yield listener.getsockname()[1]  # accepts into its backlog, never answers
    listener.close()


def test_a_service_file_beats_the_environment_and_keeps_its_timeout(two_databases, silent_port, tmp_path):
    server, db, landed = two_databases
    services = tmp_path / "pg_service.conf"
    services.write_text(f"[app]\nhost=127.0.0.1\nport={server.port}\ndbname={db['a']}\nuser=postgres\n"
                        f"connect_timeout=2\n\n"
                        f"[silent]\nhost=127.0.0.1\nport={silent_port}\ndbname={db['a']}\nconnect_timeout=2\n")
    # The environment points at another database on a server that is not there.
    env = {"PGSERVICEFILE": str(services), "PGHOST": "127.0.0.1", "PGPORT": "1", "PGDATABASE": db["b"]}
    assert _open("service=app", env) == "saved"
    assert landed() == "a"
    # A setting of the string itself beats the service file's.
    assert _open(f"service=app dbname={db['b']}", env) == "saved"
    assert landed() == ["a", "b"]
    # The service's connect_timeout ends a connect to a server that never answers, not the
    # default 30 seconds (the child's own timeout is shorter).
    failed = _open("service=silent", env, timeout=25)
    assert f"cannot connect to 127.0.0.1:{silent_port}" in failed and "within 2 seconds" in failed, failed
    # A server named by the environment alone is named in the error.
    failed = _open(f"dbname={db['a']}", env)
    assert "cannot connect to 127.0.0.1:1" in failed, failed
    assert "not found" in _open("service=nosuch", env)


@pytest.mark.parametrize("spelling", ["127.1", "0x7f000001", "2130706433", "127.0.0.1"])
def test_an_ipv4_address_in_any_spelling_getaddrinfo_reads_connects(two_databases, spelling):
    server, db, landed = two_databases
    assert _open(f"host={spelling} port={server.port} dbname={db['a']} user=postgres") == "saved"
    assert landed() == "a"


@pytest.mark.parametrize("conn, says", [
    ("host=127.0.0.1,127.0.0.1 port=1,2,3", "could not match 3 port numbers to 2 hosts"),
    ("host=a.invalid,b.invalid hostaddr=127.0.0.1", "could not match 2 host names to 1 hostaddr values"),
    ("hostaddr=127.0.0.1,127.0.0.1 port=1,2,3", "could not match 3 port numbers to 2 hosts"),
])
def test_host_and_port_lists_of_different_lengths_are_refused(conn, says):
    assert says in _open(conn)


# --- numbers as libpq reads them: the store connects, or refuses, as psql does -----------------

def _psql(conn, env):
    bindir = os.environ.get("VANTOREL_TEST_POSTGRES_BIN", "")
    base = {k: val for k, val in os.environ.items() if not k.startswith("PG") and k != "LD_PRELOAD"}
    out = subprocess.run([os.path.join(bindir, "psql"), "-X", "-At", "-d", conn, "-c", "SELECT 1"],
                         capture_output=True, text=True, timeout=60, env={**base, **env})
    return "saved" if out.returncode == 0 else "failed: " + out.stderr


@pytest.mark.parametrize("template, env, refusal", [
    # Port spellings psql takes.
    ("host={host} port=0{port} dbname={db} user=postgres", {}, None),
    ("host={host} port=' {port}' dbname={db} user=postgres", {}, None),
    ("host={host} port='{port} ' dbname={db} user=postgres", {}, None),
    ("host={host} port=+{port} dbname={db} user=postgres", {}, None),
    ("postgresql://postgres@{host}:0{port}/{db}", {}, None),
    ("postgresql://postgres@{host}:+{port}/{db}", {}, None),
    ("host={host} dbname={db} user=postgres", {"PGPORT": " {port}"}, None),
    # ... and ones it refuses.
    ("host={host} port=0x{port} dbname={db} user=postgres", {}, 'invalid integer value "0x{port}" for connection option "port"'),
    ("host={host} dbname={db} user=postgres", {"PGPORT": "{port}x"}, 'invalid integer value "{port}x"'),
    # Timeouts: a number with blanks around it, a negative one (no bound), and what is no number.
    ("host={host} port={port} dbname={db} user=postgres connect_timeout=' 5 '", {}, None),
    ("host={host} port={port} dbname={db} user=postgres connect_timeout=-3", {}, None),
    ("postgresql://postgres@{host}:{port}/{db}?connect_timeout=+7", {}, None),
    ("host={host} port={port} dbname={db} user=postgres connect_timeout=abc", {},
     'invalid integer value "abc" for connection option "connect_timeout"'),
    ("postgresql://postgres@{host}:{port}/{db}?connect_timeout=5x", {}, 'invalid integer value "5x"'),
    ("host={host} port={port} dbname={db} user=postgres connect_timeout=''", {}, 'invalid integer value ""'),
    ("host={host} port={port} dbname={db} user=postgres connect_timeout=99999999999", {}, "99999999999"),
    ("host={host} port={port} dbname={db} user=postgres", {"PGCONNECT_TIMEOUT": "abc"}, 'invalid integer value "abc"'),
    ("host={host} port={port} dbname={db} user=postgres", {"PGCONNECT_TIMEOUT": ""}, 'invalid integer value ""'),
])
def test_ports_and_timeouts_read_as_psql_reads_them(two_databases, template, env, refusal):
    server, db, landed = two_databases
    fill = {"host": server.hostname, "port": server.port, "db": db["a"]}
    conn = template.format(**fill)
    env = {k: val.format(**fill) for k, val in env.items()}
    got, psql = _open(conn, env), _psql(conn, env)
    assert (got == "saved") == (psql == "saved"), (got, psql)
    if refusal is None:
        assert got == "saved" and landed() == "a"
    else:
        assert refusal.format(**fill) in got and refusal.format(**fill) in psql, (got, psql)


# --- target_session_attrs against a primary and its standby ------------------------------------

def _server_tool(*command, as_postgres=True):
    runner = ["runuser", "-u", "postgres", "--"] if as_postgres and os.getuid() == 0 else []
    # Under the sanitizers' preloaded runtime the server's own programs would not get far.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return subprocess.run([*runner, *command], capture_output=True, text=True, timeout=120, env=env)


@pytest.fixture(scope="module")
def standby_port():
    """A hot standby of the test server, made with pg_basebackup -R, for this module's tests."""
    uri = os.environ.get("VANTOREL_TEST_POSTGRES_URI")
    bindir = os.environ.get("VANTOREL_TEST_POSTGRES_BIN")
    if not uri or not bindir:
        pytest.skip("VANTOREL_TEST_POSTGRES_URI is not set (scripts/test.sh starts a server)")
    primary = urlsplit(uri)
    # A standby needs at least the primary's max_connections, which its command line may set.
    shown = _server_tool(os.path.join(bindir, "psql"), "-X", "-At", "-d", uri, "-c", "SHOW max_connections",
                         as_postgres=False)
    assert shown.returncode == 0, shown.stderr
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    folder = tempfile.mkdtemp(prefix="vantorel-standby-")
    data = os.path.join(folder, "data")
    try:
        if os.getuid() == 0:
            shutil.chown(folder, "postgres")
        made = _server_tool(os.path.join(bindir, "pg_basebackup"), "-h", "127.0.0.1", "-p", str(primary.port),
                            "-U", "postgres", "-D", data, "-R", "-X", "stream")
        assert made.returncode == 0, made.stderr
        started = _server_tool(os.path.join(bindir, "pg_ctl"), "-D", data, "-l", os.path.join(folder, "log"), "-w",
                               "-o", f"-c listen_addresses=127.0.0.1 -p {port} -k {folder} -c hot_standby=on "
                               f"-c max_connections={shown.stdout.strip()}", "start")
        assert started.returncode == 0, started.stderr
        yield port
    finally:
        _server_tool(os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "stop")
        shutil.rmtree(folder, ignore_errors=True)


# (target_session_attrs, hosts in order) -> the server libpq connects to
ATTRS = [
    ("any", "primary,standby", "primary"), ("any", "standby,primary", "standby"),
    ("read-write", "standby,primary", "primary"), ("primary", "standby,primary", "primary"),
    ("read-only", "primary,standby", "standby"), ("standby", "primary,standby", "standby"),
    ("prefer-standby", "primary,standby", "standby"), ("prefer-standby", "standby,primary", "standby"),
    ("prefer-standby", "primary", "primary"),
]


def test_every_target_session_attrs_value_lands_where_libpq_does(postgres_uri, standby_port):
    server, db = urlsplit(postgres_uri), postgres_uri.rsplit("/", 1)[1]
    ports = {"primary": server.port, "standby": standby_port}
    # The layout and one checkpoint, made on the primary and replayed on the standby.
    v.PostgresCheckpointStore(postgres_uri, 1)
    standby_uri = f"postgresql://postgres@127.0.0.1:{standby_port}/{db}"
    deadline = time.monotonic() + 30
    while True:
        try:
            v.PostgresCheckpointStore(standby_uri, 1)
            break
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    got = {}
    for attrs, order, _ in ATTRS:
        hosts = order.split(",")
        conn = (f"host={','.join('127.0.0.1' for _ in hosts)} port={','.join(str(ports[h]) for h in hosts)} "
                f"dbname={db} user=postgres target_session_attrs={attrs}")
        outcome = _open(conn)
        # A save on the standby is refused as a read-only transaction.
        got[attrs, order] = "primary" if outcome == "saved" else "standby" if "read-only" in outcome else outcome
    assert got == {(attrs, order): where for attrs, order, where in ATTRS}
