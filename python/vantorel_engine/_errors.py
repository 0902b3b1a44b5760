"""Classes the native module looks up by name at call time."""

from __future__ import annotations

from typing import Any, Optional


class NodeInterrupt(Exception):
    """Raised inside a node's ``run`` to pause the run for a human.

    The run stops with a checkpoint; ``GraphEngine.resume`` continues it and hands the resume
    value to the node. ``reason`` is a short text for the person; ``value`` is any JSON-shaped
    payload shown with the interrupt.
    """

    def __init__(self, reason: Any = "", value: Any = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.value = value


class RateLimitError(Exception):
    """Raised by a Python provider's ``complete`` when the service refused for rate limiting.

    ``retry_after_seconds`` is the delay the service asked for (an int of seconds), or None when
    it gave none; ``RateLimitedProvider`` waits that long before it retries.
    """

    def __init__(self, message: str = "rate limited", retry_after_seconds: Optional[int] = None) -> None:
        super().__init__(message)
        self.retry_after_seconds = retry_after_seconds


class AsyncTool:
    """Base class for a Python tool whose ``execute`` may block.

    Instances run on the engine's tool thread pool (``VANTOREL_TOOL_THREADS`` threads, 32 by
    default) instead of inline, so a slow tool holds up neither the run's thread nor other runs.
    A tool offers ``get_name()``, ``get_definition()`` (a ``ChatTool``) and ``execute(args)``,
    which receives the arguments as a dict and returns the result text (str or bytes). The
    defaults of the first two are built from the class attributes ``name``, ``description`` and
    ``parameters`` (a JSON Schema dict).
    """

    name: str = ""
    description: str = ""
    parameters: dict = {"type": "object", "properties": {}}

    def get_name(self) -> str:
        return self.name

    def get_definition(self) -> Any:
        from ._vantorel import ChatTool

        return ChatTool(self.name, self.description, self.parameters)

    def execute(self, args: dict) -> str:
        raise NotImplementedError(f"{type(self).__name__} must define execute(args)")
