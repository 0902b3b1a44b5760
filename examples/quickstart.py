"""Imports the engine and shows a value crossing into it and back."""

import vantorel

print(f"vantorel {vantorel.__version__}")
