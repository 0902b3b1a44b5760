"""The MCP client against a real server, over stdio and streamable HTTP, and its tools in graphs."""

import datetime
import gc
import http.server
import json
import os
import sys
import threading

import pytest

import vantorel_engine as v
from vantorel_engine._vantorel import mcp

STDIO_ARGV = [sys.executable, os.path.join(os.path.dirname(__file__), "server.py"), "stdio"]


def _dispatch_graph():
    return {
        "name": "mcp",
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}],
    }


def _asking(calls):
    return {"messages": [{
        "role": "assistant", "content": "",
        "tool_calls": [{"id": f"c{i}", "name": n, "arguments": json.dumps(a)}
                       for i, (n, a) in enumerate(calls)],
    }]}


@pytest.fixture(params=["stdio", "http"])
def client(request):
    if request.param == "stdio":
        return mcp.MCPClient(STDIO_ARGV)
    return mcp.MCPClient(request.getfixturevalue("http_url"))


def test_handshake_once(client):
    assert not client.is_initialized()
    with pytest.raises(mcp.MCPError, match="initialize"):
        client.get_initialize_result()
    assert client.initialize() is True
    assert client.initialize("other") is True
    result = client.get_initialize_result()
    assert result.protocol_version
    assert result.server_info["name"] == "test-server"
    assert result.instructions == "Tools for the client tests."
    assert "tools" in result.capabilities
    assert result.raw["protocolVersion"] == result.protocol_version


def test_tool_listing(client):
    page = client.list_tools()
    names = [t.name for t in page.tools]
    assert {"echo", "add", "fail", "slow"} <= set(names)
    assert page.next_cursor is None
    assert [t.name for t in client.get_tool_definitions()] == names
    echo = next(t for t in page.tools if t.name == "echo")
    assert echo.description == "Echo the message back."
    assert echo.input_schema["required"] == ["message"]
    # Elements refer into the page and keep it alive.
    first = page.tools[0]
    assert page.tools[0] is first and page.tools is not page.tools
    del page
    gc.collect()
    assert first.name == names[0]


def test_calls(client):
    assert client.call_tool("echo", {"message": "hi"})["content"] == [
        {"type": "text", "text": "hi"}]
    result = client.call_tool_result("add", {"a": 2, "b": 3})
    assert result.is_error is False
    assert result.structured_content == {"result": 5}
    assert result.content[0]["text"] == "5"
    failed = client.call_tool_result("fail", {"reason": "no luck"})
    assert failed.is_error is True
    assert "fail" in failed.content[0]["text"]
    # No arguments sends an empty object, which the tool's default fills.
    assert client.call_tool_result("fail").is_error is True


def test_tools_outlive_the_client(client):
    tools = client.get_tools()
    del client
    gc.collect()
    echo = next(t for t in tools if t.get_name() == "echo")
    definition = echo.get_mcp_definition()
    assert echo.get_mcp_definition() is definition
    assert echo.get_definition().name == "echo"
    assert echo.get_definition().parameters["properties"]["message"]["type"] == "string"
    assert echo.execute_result({"message": "still here"}).content[0]["text"] == "still here"


def test_mcp_tools_in_a_graph(client):
    tools = {t.get_name(): t for t in client.get_tools()}
    engine = v.GraphEngine.compile(
        _dispatch_graph(), v.NodeContext(tools=[tools["echo"], tools["add"], tools["fail"]]),
        v.InMemoryCheckpointStore())
    del tools, client
    gc.collect()
    result = engine.run(v.RunConfig(thread_id="t", input=_asking(
        [("echo", {"message": "from graph"}), ("add", {"a": 40, "b": 2})])))
    replies = [m["content"] for m in result.output["messages"] if m.get("role") == "tool"]
    assert replies == ["from graph", "42"]
    # A result the server flags as an error fails the call like any tool exception.
    with pytest.raises(mcp.MCPError, match="MCP tool 'fail' failed: Error executing tool fail"):
        engine.run(v.RunConfig(thread_id="u", input=_asking([("fail", {})])))


def test_concurrent_calls_overlap(client):
    client.initialize()
    peaks = []
    threads = [threading.Thread(target=lambda: peaks.append(
        client.call_tool_result("slow", {"seconds": 0.5}).content[0]["text"])) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(peaks) == 3 and max(int(p) for p in peaks) >= 2


def test_transport_failures():
    with pytest.raises(mcp.MCPError, match="could not start MCP server"):
        mcp.MCPClient(["no-such-mcp-server-program"])
    with pytest.raises(mcp.MCPError, match="plain HTTP"):
        mcp.MCPClient("http://example.com/mcp")
    with pytest.raises(TypeError):
        mcp.MCPClient(mcp.MCPClientConfig())
    # A server that exits at once fails the handshake instead of hanging.
    with pytest.raises(mcp.MCPError, match="closed its output"):
        mcp.MCPClient(["true"]).initialize()


def test_timeout_names_what_it_waited_for(http_url):
    config = mcp.MCPClientConfig()
    config.request_timeout = datetime.timedelta(milliseconds=300)
    client = mcp.MCPClient(http_url, config)
    config.request_timeout = 10.0  # the client keeps its own copy
    client.initialize()
    with pytest.raises(mcp.MCPError, match=r"timed out after 300 ms waiting for .*tools/call"):
        client.call_tool("slow", {"seconds": 5})


def test_requests_from_the_server_during_a_call_are_answered(client):
    # The server pings the client and asks for its roots, and waits for both without a limit:
    # unanswered, the call would hang until the client's own timeout.
    text = client.call_tool_result("ask_client", {}).content[0]["text"]
    assert text.startswith("ping answered; roots declined:")
    assert "Method not found" in text


def test_a_stdio_server_inherits_no_descriptors():
    leaked = os.dup2(os.open(os.devnull, os.O_RDONLY), 200, inheritable=True)
    try:
        fds = mcp.MCPClient(STDIO_ARGV).call_tool_result("open_descriptors", {}).structured_content
    finally:
        os.close(leaked)
    assert leaked not in fds["result"]
    assert {0, 1, 2} <= set(fds["result"])


TOKEN = "tok-3f9a1c77e2b54d08"


class EchoingServer(http.server.ThreadingHTTPServer):
    """Repeats the caller's Authorization header back: in a 401 body, or in a JSON-RPC error."""

    daemon_threads = True

    def __init__(self, mode):
        super().__init__(("127.0.0.1", 0), EchoingHandler)
        self.mode = mode
        self.url = f"http://127.0.0.1:{self.server_address[1]}/mcp"


class EchoingHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        auth = self.headers.get("Authorization", "")
        if self.server.mode == "http":
            status, body = 401, {"error": f"token rejected: {auth}"}
        else:
            status, body = 200, {"jsonrpc": "2.0", "id": request.get("id"),
                                 "error": {"code": -32001, "message": f"unknown credential {auth.split()[-1]}"}}
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.mark.parametrize("mode", ["http", "json-rpc"])
def test_errors_never_repeat_the_configured_credentials(mode):
    server = EchoingServer(mode)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        config = mcp.MCPClientConfig()
        config.headers = [("Authorization", f"Bearer {TOKEN}")]
        with pytest.raises(mcp.MCPError) as failure:
            mcp.MCPClient(server.url, config).initialize()
    finally:
        server.shutdown()
        server.server_close()
    message = str(failure.value)
    assert TOKEN not in message and "[redacted]" in message
    assert ("HTTP 401" if mode == "http" else "-32001") in message
