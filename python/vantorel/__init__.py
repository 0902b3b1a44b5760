"""Public API of Vantorel: every name of ``vantorel_engine``, re-exported."""

from vantorel_engine import *  # noqa: F401,F403
from vantorel_engine import __all__, __version__  # noqa: F401
