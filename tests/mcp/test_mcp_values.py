"""The MCP submodule's values: configuration conversions, record surfaces, the error class."""

import datetime
import sys

import pytest

from vantorel_engine import _vantorel
from vantorel_engine._vantorel import mcp

ms = lambda n: datetime.timedelta(milliseconds=n)  # noqa: E731


def test_submodule_and_error_class():
    assert sys.modules["vantorel_engine._vantorel.mcp"] is mcp is _vantorel.mcp
    assert mcp.__file__ == _vantorel.__file__
    assert issubclass(mcp.MCPError, RuntimeError)
    assert mcp.MCPError.__module__ == "vantorel_engine._vantorel.mcp"
    for cls in (mcp.InitializeResult, mcp.ToolDefinition, mcp.ListToolsPage,
                mcp.CallToolResult, mcp.MCPTool):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()


def test_config_defaults():
    config = mcp.MCPClientConfig()
    assert config.request_timeout == datetime.timedelta(seconds=30)
    assert config.headers == []


@pytest.mark.parametrize("value, stored", [
    (1.5, ms(1500)),
    (0.0019, ms(1)),
    (-0.0019, ms(-1)),
    (datetime.timedelta(microseconds=1999), ms(1)),
    (datetime.timedelta(microseconds=-1500), ms(-1)),
])
def test_request_timeout_truncates_toward_zero(value, stored):
    config = mcp.MCPClientConfig()
    config.request_timeout = value
    assert config.request_timeout == stored


@pytest.mark.parametrize("value", [30, None, "30"])
def test_request_timeout_refuses_other_types(value):
    config = mcp.MCPClientConfig()
    with pytest.raises(TypeError):
        config.request_timeout = value
    assert config.request_timeout == ms(30000)


def test_headers_are_copied_in_and_out():
    config = mcp.MCPClientConfig()
    config.headers = [("a", "1"), ["b", "2"]]
    read = config.headers
    assert read == [("a", "1"), ("b", "2")]
    read.append(("c", "3"))
    assert config.headers == [("a", "1"), ("b", "2")]
    config.headers = {"x": "1", "y": "2"}.items()
    assert config.headers == [("x", "1"), ("y", "2")]
    for refused in ({"x": "1"}, [("a", "b", "c")], "ab", None):
        with pytest.raises(TypeError):
            config.headers = refused
        assert config.headers == [("x", "1"), ("y", "2")]
