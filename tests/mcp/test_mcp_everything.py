"""The MCP client against the protocol's reference server from npm, over stdio and streamable
HTTP: tool calls, what a stdio server inherits of the caller's environment, and the end of an
HTTP session."""

import gc
import json
import re

import pytest

from vantorel_engine._vantorel import mcp

SECRET = "sk-not-for-the-server-0123456789"


@pytest.fixture(params=["stdio", "http"])
def client(request, everything_argv):
    if request.param == "stdio":
        return mcp.MCPClient(everything_argv)
    return mcp.MCPClient(request.getfixturevalue("everything_http").url)


def test_tool_calls(client):
    names = {t.name for t in client.get_tool_definitions()}
    assert {"echo", "get-sum", "get-env"} <= names
    assert client.call_tool_result("echo", {"message": "hi"}).content == [{"type": "text", "text": "Echo: hi"}]
    assert client.call_tool_result("get-sum", {"a": 2, "b": 40}).content[0]["text"] == "The sum of 2 and 40 is 42."
    tools = {t.get_name(): t for t in client.get_tools()}
    assert tools["echo"].execute_result({"message": "via tool"}).content[0]["text"] == "Echo: via tool"
    refused = client.call_tool_result("get-sum", {"a": "two"})
    assert refused.is_error is True


def _server_environment(argv):
    result = mcp.MCPClient(argv).call_tool_result("get-env", {})
    return json.loads(result.content[0]["text"])


def test_a_stdio_server_gets_an_allow_listed_environment(everything_argv, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    monkeypatch.setenv("TERM", "xterm")
    env = _server_environment(everything_argv)
    assert SECRET not in json.dumps(env)
    assert env["PATH"] and env["TERM"] == "xterm"
    assert set(env) <= {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}
    # More goes through `env` at the head of the argument vector.
    env = _server_environment(["env", "SERVER_SETTING=on", *everything_argv])
    assert env["SERVER_SETTING"] == "on" and "OPENAI_API_KEY" not in env


def _ended_sessions(server):
    return re.findall(r"Received session termination request for session (\S+)", server.log_text())


def test_an_http_session_ends_when_the_client_and_its_tools_are_gone(everything_http):
    gc.collect()
    before = len(_ended_sessions(everything_http))
    client = mcp.MCPClient(everything_http.url)
    tools = client.get_tools()
    started = re.findall(r"Session initialized with ID: (\S+)", everything_http.log_text())[-1]
    del client
    gc.collect()
    assert len(_ended_sessions(everything_http)) == before  # its tools still use the session
    echo = next(t for t in tools if t.get_name() == "echo")
    assert echo.execute_result({"message": "still open"}).content[0]["text"] == "Echo: still open"
    del tools, echo
    gc.collect()
    assert _ended_sessions(everything_http)[before:] == [started]
