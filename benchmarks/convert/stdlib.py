"""Baseline: the stdlib JSON round trip of the same value."""

import json


def roundtrip(value):
    return json.loads(json.dumps(value))
