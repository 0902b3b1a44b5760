"""A statement that the PostgreSQL server stops reading part way (a relay that stops relaying
after 2 MB of a 30 MB save) ends at Ctrl-C, and the connection it was sent on is dropped, never
used again: the next save opens a new one and is stored whole."""

import json
import signal
import subprocess
import sys
import textwrap
import time
from urllib.parse import urlsplit

import pytest
from relay_process import Relay


CHILD = """
import json, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from vantorel_engine import _vantorel as v

def checkpoint(thread, value):
    c = v.Checkpoint()
    c.id = v.Checkpoint.generate_id()
    c.thread_id = thread
    c.channel_values = {"x": value}
    c.channel_versions = {"x": 1}
    return c

store = v.PostgresCheckpointStore(sys.argv[1], 1)
big = checkpoint("big", "x" * 30_000_000)
print("ready", flush=True)
sys.stdin.readline()
print("sending", flush=True)
try:
    store.save(big)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
except Exception as error:
    print("failed: " + str(error).replace("\\n", " "), flush=True)
sys.stdin.readline()
store.save(checkpoint("small", "after"))
print(json.dumps([store.load_latest("small").channel_values, store.load_latest("big") is None]), flush=True)
"""


@pytest.mark.timeout(60)
def test_a_save_the_server_stops_reading_ends_at_ctrl_c_and_its_connection_is_dropped(postgres_uri):
    server_port = urlsplit(postgres_uri).port
    relay = Relay(server_port)
    uri = postgres_uri.replace(f":{server_port}/", f":{relay.port}/")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), uri], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def tell(line=""):
        child.stdin.write(line + "\n")
        child.stdin.flush()

    try:
        assert child.stdout.readline() == "ready\n", child.communicate(timeout=30)
        assert relay.command("limit 2000000") == "limited"
        tell("go")
        assert child.stdout.readline() == "sending\n", child.communicate(timeout=30)
        # Long enough for the sender to fill every buffer on the way and wait on the socket.
        time.sleep(1.5)
        child.send_signal(signal.SIGINT)
        # The connect_timeout (30 s by default) and the test's own timeout bound nothing here: the
        # send has no limit of its own, only the interrupt ends it.
        assert child.stdout.readline() == "interrupted\n", child.communicate(timeout=30)
        assert relay.command("thaw") == "thawed"
        tell()
        assert json.loads(child.stdout.readline()) == [{"x": "after"}, True], child.communicate(timeout=30)
        # The interrupted connection went; the second save came on a new one.
        assert relay.command("accepted") == "2"
        child.stdin.close()
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        relay.close()
