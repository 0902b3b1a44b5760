"""The shared problem: N concurrent requests, each a preparing step then a tool that sleeps
10 ms on a thread pool of the same size in every variant."""

import json
import threading

RUNS = 1000
TOOL_SLEEP_S = 0.010
POOL_THREADS = 32

_sleep = threading.Event().wait


def prepare(request_id: int) -> dict:
    """The first node's work: the assistant turn that asks for the tool."""
    return {"role": "assistant", "content": "",
            "tool_calls": [{"id": f"call{request_id}", "name": "lookup",
                            "arguments": json.dumps({"id": request_id})}]}


def lookup(args: dict) -> str:
    """The tool: blocks its thread for 10 ms, as an I/O call would."""
    _sleep(TOOL_SLEEP_S)
    return json.dumps({"id": args["id"], "found": True})
