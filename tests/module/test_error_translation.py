"""System errors as Python sees them: raised by bound code directly and from inside a graph node."""

import pytest

import vantorel_engine as v
from vantorel_engine import _testing as testing

NOT_FOUND = "system error [category=generic, code=2]: open: No such file or directory"


@pytest.mark.parametrize("category, code, what, text", [
    ("generic", 2, "open", NOT_FOUND),
    # Every byte outside printable ASCII is escaped, those of a UTF-8 letter one by one.
    ("odd", -1, "bad\tbyte \u00e9",
     "system error [category=odd\\x09cat\\xc3\\xa9, code=-1]: bad\\x09byte \\xc3\\xa9: odd failure"),
    # The message is read up to its first NUL.
    ("odd", 7, "cut\0here", "system error [category=odd\\x09cat\\xc3\\xa9, code=7]: cut"),
])
def test_system_errors_reach_python_with_their_category_code_and_escaped_text(
        category, code, what, text):
    with pytest.raises(RuntimeError) as caught:
        testing.raise_system_error(category, code, what)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == text


def test_a_system_error_inside_a_node_keeps_its_text_and_is_tagged():
    testing.register_system_error_node("system_error_node")
    engine = v.GraphEngine.compile(
        {"nodes": {"io": {"type": "system_error_node"}},
         "edges": [{"from": "__start__", "to": "io"}, {"from": "io", "to": "__end__"}]},
        v.NodeContext(), v.InMemoryCheckpointStore())
    with pytest.raises(RuntimeError) as caught:
        engine.run(v.RunConfig(thread_id="t"))
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == NOT_FOUND
    assert caught.value.node_name == "io" and caught.value.attempts == 1
