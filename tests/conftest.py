import os
import subprocess
import uuid

import pytest


@pytest.fixture(scope="session")
def native():
    import vantorel_engine._vantorel as module

    return module


class EchoNode:
    """A Python node that writes nothing: a type for tests that need one registered."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        return None

    def get_name(self):
        return self.name


@pytest.fixture(scope="session")
def echo_node_type(native):
    """Registers EchoNode under the type name given; returns the name."""

    def register(type_name):
        native.NodeFactory.register_type(type_name, lambda name, config, ctx: EchoNode(name))
        return type_name

    return register


def _after_ready(script, args, timeout, interrupt):
    import signal
    import subprocess
    import sys

    if interrupt:
        # A child started from a shell's background job inherits SIGINT ignored; the test is of
        # what Ctrl-C does, so the child hears it as an interactive Python would.
        script = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + script
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        if interrupt:
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
    return child.returncode, out, err


@pytest.fixture(scope="session")
def interrupt_when_ready():
    """Runs `script` in a child Python, sends it SIGINT once it prints "ready", and returns
    (returncode, stdout, stderr). A child still running after `timeout` seconds is killed and the
    wait fails."""

    def run(script, *args, timeout=60):
        return _after_ready(script, args, timeout, interrupt=True)

    return run


@pytest.fixture(scope="session")
def end_after_ready():
    """Runs `script` in a child Python that prints "ready" and then ends by itself, and returns
    (returncode, stdout after "ready", stderr). A child still running `timeout` seconds after
    "ready" is killed and the wait fails."""

    def run(script, *args, timeout=60):
        return _after_ready(script, args, timeout, interrupt=False)

    return run


# The PostgreSQL test server (scripts/test_postgres.sh starts one).
def _psql(admin_uri, sql):
    bindir = os.environ.get("VANTOREL_TEST_POSTGRES_BIN", "")
    psql = os.path.join(bindir, "psql") if bindir else "psql"
    # Under the sanitizers' preloaded runtime psql itself would not get far.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", admin_uri, "-c", sql],
                   check=True, capture_output=True, timeout=60, env=env)


@pytest.fixture
def postgres_admin():
    """Runs SQL on the test server as its superuser."""
    uri = os.environ.get("VANTOREL_TEST_POSTGRES_URI")
    if not uri:
        pytest.skip("VANTOREL_TEST_POSTGRES_URI is not set (scripts/test.sh starts a server)")
    return lambda sql: _psql(uri, sql)


@pytest.fixture
def postgres_uri(postgres_admin):
    """URI of a fresh, empty database on the test server, dropped afterwards."""
    base = os.environ["VANTOREL_TEST_POSTGRES_URI"]
    name = "vt_" + uuid.uuid4().hex[:16]
    postgres_admin(f"CREATE DATABASE {name}")
    yield base.rsplit("/", 1)[0] + "/" + name
    postgres_admin(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture
def postgres_sql(postgres_uri):
    """Runs SQL inside the fresh database of `postgres_uri`."""
    return lambda sql: _psql(postgres_uri, sql)
