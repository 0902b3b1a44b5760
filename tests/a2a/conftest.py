import os
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

SERVER = os.path.join(os.path.dirname(__file__), "agent_server.py")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def agent_url():
    """Base URL of the tiny A2A agent, served on loopback for the whole session."""
    port = _free_port()
    proc = subprocess.Popen([sys.executable, SERVER, str(port)])
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(url + "/.well-known/agent-card.json", timeout=2).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the A2A test agent did not start")
                time.sleep(0.1)
        yield url
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
