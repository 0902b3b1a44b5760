"""Round trip through the engine's JSON value: python_to_json on assignment, json_to_python on read
of a JSON-valued attribute."""

import vantorel


def roundtrip(value):
    return vantorel.ChatTool(name="state", description="", parameters=value).parameters
