import pytest

from vantorel_engine._vantorel import a2a


@pytest.mark.parametrize(
    "kind, text, expected",
    [
        ("", "", "<a2a.Part kind=>"),
        ("text", "x" * 40, '<a2a.Part kind=text text="' + "x" * 40 + '">'),
        ("text", "x" * 41, '<a2a.Part kind=text text="' + "x" * 40 + '\u2026">'),
        # bytes 39..41 are one three-byte character: the cut backs up to the character before it
        ("text", "x" * 38 + "\u20ac" + "y", '<a2a.Part kind=text text="' + "x" * 38 + '\u2026">'),
        ("file", "secret", "<a2a.Part kind=file>"),
        ("Text", "secret", "<a2a.Part kind=Text>"),
    ],
)
def test_part_repr(kind, text, expected):
    part = a2a.Part()
    part.kind, part.text = kind, text
    assert repr(part) == expected


def test_text_part_and_invalid_utf8():
    part = a2a.Part.text_part(text="hello")
    assert (part.kind, part.text) == ("text", "hello")
    part.text = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        part.text
    with pytest.raises(UnicodeDecodeError):
        repr(part)


def test_message_defaults_and_optional_ids():
    msg = a2a.Message()
    assert msg.role == a2a.Role.User and msg.parts == []
    assert (msg.task_id, msg.context_id, msg.message_id) == ("", "", "")
    msg.task_id = "t1"
    assert msg.task_id == "t1"
    msg.task_id = ""
    assert msg.task_id == ""
    with pytest.raises(TypeError):
        msg.role = 1
    assert msg.role == a2a.Role.User
    with pytest.raises(AttributeError):
        msg.other = 1


def test_list_properties_view_the_owner():
    msg = a2a.Message()
    msg.parts = (a2a.Part.text_part("a"), a2a.Part.text_part("b"))
    parts = msg.parts
    parts.append(a2a.Part.text_part("c"))
    assert len(msg.parts) == 2
    msg.parts[0].kind = "data"
    assert [p.kind for p in msg.parts] == ["data", "text"]
    with pytest.raises(TypeError):
        msg.parts = [a2a.Part(), "not a part"]
    assert len(msg.parts) == 2

    task = a2a.Task()
    task.history = [msg]
    first = task.history[0]
    first.parts[1].text = "changed"
    assert task.history[0].parts[1].text == "changed"
    assert msg.parts[1].text == "b"  # the task holds a copy
    # an item read before the list is replaced stays usable and keeps its old value
    old_part = task.history[0].parts[0]
    task.history = []
    assert old_part.kind == "data"
    del task
    assert first.parts[0].kind == "data"  # the item keeps its owner alive


def test_task_and_card_defaults():
    task = a2a.Task()
    assert task.state == a2a.TaskState.Submitted
    assert repr(task) == "<a2a.Task id= state=submitted>"
    with pytest.raises(AttributeError):
        task.state = a2a.TaskState.Completed
    assert not hasattr(task, "status")

    card = a2a.AgentCard()
    assert card.preferred_transport == "JSONRPC"
    assert (card.streaming, card.push_notifications) == (False, False)
    assert card.skills == [] and card.default_input_modes == []
    assert repr(card) == "<a2a.AgentCard name= url= skills=[0]>"
    with pytest.raises(AttributeError):
        card.name = "x"


def test_enumerations():
    assert int(a2a.TaskState.AuthRequired) == 7
    assert [int(s) for s in a2a.TaskState.__members__.values()] == list(range(9))
    assert not hasattr(a2a, "Completed")
    assert a2a.TaskState.Completed != 3
    assert a2a.Role(1) == a2a.Role.Agent
