"""Answers nested deeper than the engine reads are refused; once they overflowed the stack."""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from vantorel_engine._vantorel import mcp

DEEP = "[" * 70000 + "]" * 70000

# Answers the first request with a result nested 70,000 deep, then exits.
STDIO_SERVER = """
import json, sys
request = json.loads(sys.stdin.readline())
deep = "[" * 70000 + "]" * 70000
sys.stdout.write('{"jsonrpc":"2.0","id":%s,"result":{"x":%s}}\\n' % (json.dumps(request["id"]), deep))
sys.stdout.flush()
"""


@pytest.fixture
def deep_http_url():
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            body = ('{"jsonrpc":"2.0","id":%s,"result":{"x":%s}}'
                    % (json.dumps(request.get("id")), DEEP)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/mcp"
    finally:
        server.shutdown()
        server.server_close()


def test_http_answer_nested_too_deep_is_refused(deep_http_url):
    with pytest.raises(mcp.MCPError, match="more than 1000 levels deep"):
        mcp.MCPClient(deep_http_url).initialize()


def test_stdio_line_nested_too_deep_is_refused():
    # The answer fails the call at once rather than being passed over until the server leaves.
    with pytest.raises(mcp.MCPError, match="more than 1000 levels deep"):
        mcp.MCPClient([sys.executable, "-c", STDIO_SERVER]).initialize()
