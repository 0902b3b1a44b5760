"""Check a graph definition before compiling it, and bring a legacy one up to date.

Run: .venv/bin/python examples/validate_graph.py
"""

import vantorel as vt

definition = {
    "name": "support",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {
        "agent": {"type": "llm_call", "config": {"temperature": 0.2}},
        "tools": {"type": "tool_dispatch"},
    },
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agnet"}],
    "conditional_edges": [
        {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}}
    ],
}

report = vt.validate(definition)
if not report:
    print(report.summary())
    for d in report.errors():
        print(f"{d.code} at {d.path}: the offending part is {d.witness!r}")

legacy = {
    "nodes": [{"name": "agent", "type": "llm_call"}],
    "entry_point": "agent",
    "finish_point": "agent",
    "owner": "support-team",
}
upgraded = vt.upgrade_topology(legacy)
print(upgraded)
assert vt.validate(upgraded)
