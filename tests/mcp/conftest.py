"""MCP servers for the client tests: the server in server.py (the official Python SDK) and the
reference server from npm (installed by scripts/setup.sh), each over stdio or streamable HTTP."""

import os
import socket
import subprocess
import sys
import time

import pytest

SERVER = os.path.join(os.path.dirname(__file__), "server.py")
EVERYTHING = os.path.join(os.path.dirname(__file__), "..", "..", ".npm-tools", "node_modules", ".bin",
                          "mcp-server-everything")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _serve(argv, port, **popen):
    proc = subprocess.Popen(argv, stderr=subprocess.DEVNULL, **popen)
    deadline = time.monotonic() + 60
    while True:
        if proc.poll() is not None:
            pytest.fail(f"the MCP test server {argv[0]} exited at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            if time.monotonic() > deadline:
                proc.kill()
                pytest.fail(f"the MCP test server {argv[0]} did not start listening")
            time.sleep(0.1)


def _stop(proc):
    proc.terminate()
    proc.wait(30)


@pytest.fixture(scope="session")
def http_url():
    port = _free_port()
    proc = _serve([sys.executable, SERVER, "http", str(port)], port, stdout=subprocess.DEVNULL)
    try:
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        _stop(proc)


@pytest.fixture(scope="session")
def everything_argv():
    """The reference server over stdio; the tests are skipped where npm could not install it."""
    if not os.path.exists(EVERYTHING):
        pytest.skip("the reference MCP server is not installed (scripts/setup.sh needs npm)")
    return [os.path.abspath(EVERYTHING), "stdio"]


class EverythingHttp:
    def __init__(self, url, log):
        self.url = url
        self.log = log

    def log_text(self):
        with open(self.log) as f:
            return f.read()


@pytest.fixture(scope="module")
def everything_http(everything_argv, tmp_path_factory):
    """The reference server over streamable HTTP; what it logs goes to a file the tests read."""
    port = _free_port()
    log = tmp_path_factory.mktemp("everything") / "server.log"
    with open(log, "w") as out:
        proc = _serve([everything_argv[0], "streamableHttp"], port, stdout=out,
                      env={**os.environ, "PORT": str(port)})
    try:
        yield EverythingHttp(f"http://127.0.0.1:{port}/mcp", log)
    finally:
        _stop(proc)
