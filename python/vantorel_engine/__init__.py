"""Vantorel: an agent-graph execution engine with a native C++ core.

``vantorel_engine`` is the package that carries the native module ``_vantorel``; the public
package ``vantorel`` re-exports its names.
"""

from . import _vantorel
from ._vantorel import *  # noqa: F401,F403
from ._errors import AsyncTool, NodeInterrupt, RateLimitError
from ._tools import NodeContext  # noqa: F811  (carries Python tools to compilation)

__version__ = _vantorel.__version__

__all__ = sorted(
    [name for name in dir(_vantorel) if not name.startswith("_")]
    + ["AsyncTool", "NodeInterrupt", "RateLimitError"]
)
