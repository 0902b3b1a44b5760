"""Loopback services for the documents' blocks: the ones the client tests already use."""

import importlib.util
import pathlib


def _conftest_of(area):
    path = pathlib.Path(__file__).resolve().parents[1] / area / "conftest.py"
    spec = importlib.util.spec_from_file_location(f"doc_services_{area}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


a2a_agent_url = _conftest_of("a2a").agent_url
