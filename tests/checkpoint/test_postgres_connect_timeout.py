"""A PostgreSQL server that accepts connections and never answers fails the store's constructor
once the connection string's connect_timeout has passed, in both forms of the string, with an
error naming the server and never the password. (A string without one gets 30 seconds; the
engine's own tests check that it is added, without waiting for it.) A name service that does not
answer runs into the same bound, and a reconnect to a server that refuses and then goes silent
keeps to one bound in all.

The listener and the store run in a child process, so that a connect that waits for ever fails
the case's time bound instead of hanging the run.
"""

import os
import subprocess
import sys
import textwrap

import pytest

_SCRIPT = textwrap.dedent(
    """
    import socket, sys, threading
    import vantorel_engine as v

    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        while True:
            connection, _ = listener.accept()
            held.append(connection)  # read nothing, answer nothing

    threading.Thread(target=accept, daemon=True).start()
    try:
        v.PostgresCheckpointStore(sys.argv[1].format(port=listener.getsockname()[1]), 2)
    except RuntimeError as error:
        print(f"{listener.getsockname()[1]}\\n{error}", flush=True)
    """
)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("dsn", [
    "postgresql://app:s3cret-pass@127.0.0.1:{port}/orders?connect_timeout=2",
    "host=127.0.0.1 port={port} dbname=orders user=app password=s3cret-pass connect_timeout=2",
])
def test_a_server_that_never_answers_fails_the_connect_after_its_timeout(dsn):
    out = subprocess.run([sys.executable, "-c", _SCRIPT, dsn], capture_output=True, text=True,
                         timeout=45)
    port, message = out.stdout.split("\n", 1)
    assert f"cannot connect to 127.0.0.1:{port}" in message, message
    assert "did not answer within 2 seconds" in message and "connect_timeout" in message, message
    assert "s3cret" not in out.stdout + out.stderr


_SLOW_LOOKUP = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    import vantorel_engine as v
    from vantorel_engine import _testing as testing
    from name_server import NameServer

    names = NameServer({}, silent=("db.silent.test",))
    testing.use_name_servers(names.address)
    try:
        v.PostgresCheckpointStore(
            "host=db.silent.test port=5999 dbname=orders user=app password=s3cret-pass connect_timeout=3", 1)
    except RuntimeError as error:
        print(error, flush=True)
    """
)


@pytest.mark.timeout(60)
def test_a_name_lookup_that_never_ends_runs_into_the_connect_timeout():
    providers = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "providers")
    out = subprocess.run([sys.executable, "-c", _SLOW_LOOKUP, providers], capture_output=True, text=True,
                         timeout=45)
    assert "cannot connect to db.silent.test:5999" in out.stdout, (out.stdout, out.stderr)
    assert "name lookup of db.silent.test did not finish within 3 seconds" in out.stdout, out.stdout
    assert "s3cret" not in out.stdout + out.stderr


@pytest.mark.timeout(60)
def test_a_reconnect_to_a_server_that_refuses_then_goes_silent_fails_with_its_bound(postgres_uri):
    import vantorel_engine as v
    from urllib.parse import urlsplit

    server_port = urlsplit(postgres_uri).port
    relay = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(__file__), "tcp_relay.py"), str(server_port)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(relay.stdout.readline())
        store = v.PostgresCheckpointStore(
            postgres_uri.replace(f":{server_port}/", f":{port}/") + "?connect_timeout=3", 1)
        assert store.list("t") == []
        relay.stdin.write("silent 1.5\n")
        relay.stdin.flush()
        assert relay.stdout.readline() == "down\n"
        with pytest.raises(RuntimeError, match=f"cannot connect to 127.0.0.1:{port}: the server did not answer "
                                               "within 3 seconds"):
            store.list("t")
        assert relay.stdout.readline() == "silent\n"
    finally:
        relay.kill()
        relay.wait()
