"""Python tools beside engine tools: how a NodeContext carries both to compilation."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Iterable, Optional

from . import _vantorel


class NodeContext(_vantorel.NodeContext):
    __doc__ = _vantorel.NodeContext.__doc__

    def __init__(self, provider: Optional[Any] = None, tools: Optional[Iterable[Any]] = (),
                 *args: Any, **kwargs: Any) -> None:
        # Engine tools go to the native context; Python tools (any object with get_definition(),
        # execute(args) and get_name()) cannot, so the whole list, in order, travels in
        # `_pytools`, which compilation reads in place of the native list (engine tools there
        # get a handle that stops calls of cancelled runs).
        if isinstance(tools, (str, bytes, bytearray, Mapping)):
            raise TypeError(
                f"NodeContext: tools must be a sequence of tools, not {type(tools).__name__}")
        items = [] if tools is None else list(tools)
        for index, item in enumerate(items):
            if item is None:
                raise TypeError(f"NodeContext: tools[{index}] is None; pass tools only")
        engine_tools = [tool for tool in items if isinstance(tool, _vantorel.Tool)]
        super().__init__(provider, engine_tools, *args, **kwargs)
        if items:
            self._pytools = items
