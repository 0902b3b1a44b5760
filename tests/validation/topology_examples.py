"""Definitions shared by the validation suites."""

BASE = {
    "schema_version": 1,
    "name": "support",
    "channels": {"messages": {"reducer": "append", "default": []}, "route": {}},
    "nodes": {
        "agent": {"type": "llm_call", "config": {"temperature": 0.2}},
        "tools": {"type": "tool_dispatch"},
        "done": {"type": "echo"},
    },
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"},
              {"from": "done", "to": "__end__"}],
    "conditional_edges": [
        {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "done"}}
    ],
}
