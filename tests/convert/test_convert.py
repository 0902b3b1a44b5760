"""python_to_json and json_to_python, seen through a JSON-valued attribute (ChatTool.parameters):
each assignment converts to the engine's JSON value, each read converts back."""

import enum
import math
import sys

import pytest

from vantorel_engine import _testing as testing
from vantorel_engine import _vantorel as vt


def round_trip(value):
    tool = vt.ChatTool()
    tool.parameters = value
    return tool.parameters


class Color(enum.IntEnum):
    RED = 3


class Printed:
    def __str__(self):
        return "printed form"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (1, 1),
        (1.0, 1.0),
        (Color.RED, 3),
        (-(2**63), -(2**63)),
        (2**63 - 1, 2**63 - 1),
        ("", ""),
        ("a\x00b", "a\x00b"),
        ((1, "x", None), [1, "x", None]),
        ({None: 1, True: 2, 3: 4, (1, 2): 5}, {"None": 1, "True": 2, "3": 4, "(1, 2)": 5}),
        ({1: "a", "1": "b"}, {"1": "b"}),
        ({3}, "{3}"),
        (b"ab", "b'ab'"),
        (Printed(), "printed form"),
        ({"nested": [{"k": [1.5, False]}]}, {"nested": [{"k": [1.5, False]}]}),
        ({}, {}),
        ([], []),
    ],
)
def test_conversion_table(value, expected):
    result = round_trip(value)
    assert result == expected
    assert type(result) is type(expected)


def test_bool_is_not_an_int_and_int_is_not_a_float():
    assert round_trip(True) is True
    assert type(round_trip(1)) is int
    assert type(round_trip(1.0)) is float


@pytest.mark.parametrize("value, expected", [(2**63, 9223372036854775808.0), (-(2**63) - 1, -9223372036854775808.0)])
def test_integers_outside_int64_become_the_nearest_double(value, expected):
    result = round_trip(value)
    assert type(result) is float and result == expected


def test_non_finite_floats_pass_unchanged():
    result = round_trip([math.inf, -math.inf, math.nan])
    assert result[0] == math.inf and result[1] == -math.inf and math.isnan(result[2])


def test_plain_object_uses_its_default_printed_form():
    obj = object()
    assert round_trip(obj) == str(obj)


@pytest.mark.parametrize("value", [10**400, "\ud800", {"\ud800": 1}, [1, "\udfff"]])
def test_unconvertible_values_raise_runtime_error_and_keep_the_old_value(value):
    tool = vt.ChatTool(parameters={"kept": True})
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        tool.parameters = value
    assert tool.parameters == {"kept": True}


def test_errors_raised_by_str_pass_unchanged():
    class Broken:
        def __str__(self):
            raise ZeroDivisionError("no text")

    with pytest.raises(ZeroDivisionError, match="no text"):
        round_trip({"k": Broken()})


def test_subclasses_use_their_own_iteration_but_not_their_str():
    class Reversed(list):
        def __iter__(self):
            return iter(list(reversed(self)))

    class Shouting(str):
        def __str__(self):
            return "LOUD"

    assert round_trip(Reversed([1, 2, 3])) == [3, 2, 1]
    assert round_trip(Shouting("quiet")) == "quiet"
    assert round_trip({Shouting("key"): 1}) == {"LOUD": 1}


def test_reads_build_new_objects():
    tool = vt.ChatTool(parameters={"a": {"b": [1]}})
    first = tool.parameters
    first["a"]["b"].append(2)
    assert tool.parameters == {"a": {"b": [1]}}
    assert tool.parameters is not tool.parameters


def test_values_from_engine_json():
    # Unsigned integers and raw bytes only arise on the engine side (parsed service responses).
    op = testing.operation_from_json('{"max": 18446744073709551615, "min": -9223372036854775808, "f": 1e300}')
    assert op.output == {"max": 2**64 - 1, "min": -(2**63), "f": 1e300}
    with pytest.raises(UnicodeDecodeError):
        testing.operation_with_raw_text(b"bad \xff byte").output
    assert testing.operation_with_raw_text(b"nul \x00 kept").output == {"text": "nul \x00 kept"}


@pytest.mark.timeout(60, method="thread")
def test_deep_nesting_raises_recursion_error_cleanly():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        round_trip(deep)
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        round_trip(cyclic)
    # The interpreter is still healthy afterwards.
    assert round_trip([[1]]) == [[1]]


def test_the_depth_limit_counts_lists_and_dicts_as_the_engine_parser_does():
    deepest = {}
    for _ in range(999):  # 1000 levels: the most the engine reads from any text
        deepest = [deepest]
    back = round_trip(deepest)
    for _ in range(999):
        (back,) = back
    assert back == {}
    with pytest.raises(RecursionError, match="more than 1000 levels deep"):
        round_trip([deepest])
    assert sys.getrecursionlimit() > 0
