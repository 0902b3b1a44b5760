"""A PostgreSQL server that accepts connections and never answers fails the store's constructor
once the connection string's connect_timeout has passed, in both forms of the string, with an
error naming the server and never the password. (A string without one gets 30 seconds; the
engine's own tests check that it is added, without waiting for it.)

The listener and the store run in a child process, so that a connect that waits for ever fails
the case's time bound instead of hanging the run.
"""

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
    assert "timeout expired" in message and "connect_timeout" in message, message
    assert "s3cret" not in out.stdout + out.stderr
