"""A small MCP tool server for the client tests: `python server.py stdio` or
`python server.py http <port>` (streamable HTTP at /mcp)."""

import os
import sys
import threading

from mcp import types
from mcp.server.mcpserver import Context, MCPServer
from mcp.shared.exceptions import MCPError
from mcp.shared.message import ServerMessageMetadata

server = MCPServer("test-server", instructions="Tools for the client tests.",
                   log_level="WARNING")
_in_flight = 0
_peak = 0
_lock = threading.Lock()


@server.tool(description="Echo the message back.")
def echo(message: str) -> str:
    return message


@server.tool(description="Add two integers.")
def add(a: int, b: int) -> int:
    return a + b


@server.tool(description="Always fails.")
def fail(reason: str = "broken") -> str:
    raise ValueError(reason)


@server.tool(description="Sleep, then say how many calls overlapped at most.")
async def slow(seconds: float) -> str:
    import anyio

    global _in_flight, _peak
    with _lock:
        _in_flight += 1
        _peak = max(_peak, _in_flight)
    await anyio.sleep(seconds)
    with _lock:
        _in_flight -= 1
    return str(_peak)


@server.tool(description="The descriptors this process has open.")
def open_descriptors() -> list[int]:
    return sorted(int(fd) for fd in os.listdir("/proc/self/fd"))


@server.tool(description="Ask the client for a ping and for its roots while this call runs.")
async def ask_client(ctx: Context) -> str:
    # Related to the call, so over HTTP the requests travel on the call's own event stream.
    related = ServerMessageMetadata(related_request_id=ctx.request_id)
    await ctx.session.send_request(types.PingRequest(), types.EmptyResult, metadata=related)
    try:
        await ctx.session.send_request(types.ListRootsRequest(), types.ListRootsResult, metadata=related)
        roots = "roots answered"
    except MCPError as error:
        roots = f"roots declined: {error}"
    return f"ping answered; {roots}"


if __name__ == "__main__":
    if sys.argv[1] == "stdio":
        server.run("stdio")
    else:
        server.run("streamable-http", host="127.0.0.1", port=int(sys.argv[2]))
