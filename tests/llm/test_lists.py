"""The list types: live views of engine vectors, owning copies, and element views that never
dangle when the vector they came from changes."""

import gc

import pytest

from vantorel_engine import _vantorel as vt


def msg(content, role="user"):
    return vt.ChatMessage(role=role, content=content)


def contents(lst):
    return [m.content for m in lst]


def test_owning_list_basics_and_copy_constructor():
    lst = vt.ChatMessageList()
    assert len(lst) == 0 and not lst
    lst.append(msg("a"))
    assert len(lst) == 1 and lst
    copy = vt.ChatMessageList(lst)
    copy.append(msg("b"))
    copy[0].content = "changed"
    assert contents(lst) == ["a"]
    assert contents(copy) == ["changed", "b"]
    # No value equality: lists compare by identity.
    assert vt.ChatMessageList(lst) != vt.ChatMessageList(lst)


def test_view_writes_reach_the_owning_record_and_slices_copy():
    params = vt.CompletionParams()
    params.messages.append(msg("hi"))
    assert len(params.messages) == 1
    params.messages[0].content = "edited"
    assert params.messages[0].content == "edited"
    full = params.messages[:]
    full.append(msg("x"))
    full[0].content = "not seen"
    assert contents(params.messages) == ["edited"]


@pytest.mark.parametrize(
    "index, expected",
    [(0, ["new", "a", "b"]), (2, ["a", "b", "new"]), (-1, ["a", "new", "b"]), (-2, ["new", "a", "b"])],
)
def test_insert_positions(index, expected):
    lst = vt.ChatMessageList([msg("a"), msg("b")])
    lst.insert(index, msg("new"))
    assert contents(lst) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda l: l.insert(3, msg("x")),
        lambda l: l.insert(-3, msg("x")),
        lambda l: l[2],
        lambda l: l[-3],
        lambda l: l.pop(5),
        lambda l: l.__delitem__(2),
        lambda l: l.__setitem__(2, msg("x")),
        lambda l: vt.ChatMessageList().pop(),
    ],
)
def test_out_of_range_raises_index_error_and_leaves_list(call):
    lst = vt.ChatMessageList([msg("a"), msg("b")])
    with pytest.raises(IndexError, match="^$"):
        call(lst)
    assert contents(lst) == ["a", "b"]


def test_negative_index_and_pop():
    lst = vt.ChatMessageList([msg("a"), msg("b"), msg("c")])
    assert lst[-1].content == "c"
    popped = lst.pop(-1)
    assert popped.content == "c" and contents(lst) == ["a", "b"]
    popped.content = "independent"
    assert contents(lst) == ["a", "b"]
    assert lst.pop().content == "b"
    assert contents(lst) == ["a"]


def test_slice_assignment_and_deletion():
    lst = vt.ChatMessageList([msg(c) for c in "abcde"])
    lst[0:2] = [msg("x"), msg("y")]  # plain list converts implicitly
    assert contents(lst) == ["x", "y", "c", "d", "e"]
    with pytest.raises(RuntimeError, match="Left and right hand size of slice assignment have different sizes!"):
        lst[0:2] = [msg("z")]
    assert contents(lst) == ["x", "y", "c", "d", "e"]
    lst[::-2] = [msg("1"), msg("2"), msg("3")]
    assert contents(lst) == ["3", "y", "2", "d", "1"]
    del lst[::2]
    assert contents(lst) == ["y", "d"]
    lst = vt.ChatMessageList([msg(c) for c in "abcde"])
    del lst[::-2]
    assert contents(lst) == ["b", "d"]
    del lst[-1]
    assert contents(lst) == ["b"]
    lst.clear()
    assert len(lst) == 0


def test_extend_is_all_or_nothing():
    calls = vt.ToolCallList([vt.ToolCall(id="1")])
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        calls.extend([vt.ToolCall(id="2"), "not a call"])
    assert len(calls) == 1
    calls.extend(calls)
    calls.extend((c for c in [vt.ToolCall(id="3")]))
    assert [c.id for c in calls] == ["1", "1", "3"]


def test_implicit_conversion_accepts_lists_and_subclasses_only():
    class MyList(list):
        pass

    message = vt.ChatMessage()
    message.tool_calls = [vt.ToolCall(id="a")]
    message.tool_calls = MyList([vt.ToolCall(id="b"), vt.ToolCall(id="c")])
    assert [c.id for c in message.tool_calls] == ["b", "c"]
    for bad in [(vt.ToolCall(id="d"),), [vt.ToolCall(id="d"), "text"]]:
        with pytest.raises(TypeError):
            message.tool_calls = bad
    assert [c.id for c in message.tool_calls] == ["b", "c"]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        vt.ToolCallList(["text"])


def test_only_the_list_protocol_subset_exists():
    for name in ["count", "remove", "index", "__contains__", "sort", "reverse", "copy", "__add__", "__iadd__"]:
        assert not hasattr(vt.ChatMessageList, name), name
    assert vt.ChatToolList.__doc__ == "List of ChatTool. Same live-mutation semantics as ChatMessageList."


def test_stale_element_views_keep_old_values_and_never_touch_freed_memory():
    params = vt.CompletionParams()
    params.messages.append(msg("first"))
    first = params.messages[0]
    first.tool_calls.append(vt.ToolCall(id="t0"))
    nested = first.tool_calls[0]
    iterator = iter(params.messages)
    # Grow far past the buffer's capacity, shrink, reassign: every old buffer is released.
    for i in range(200):
        params.messages.append(msg(str(i)))
    params.messages.insert(0, msg("front"))
    del params.messages[5:100]
    params.messages = [msg("replaced")]
    gc.collect()
    # The views taken before the changes read and write their retired copies safely.
    assert first.content == "first"
    assert nested.id == "t0"
    first.content = "written"
    nested.id = "t1"
    first.tool_calls.append(vt.ToolCall(id="more"))
    assert contents(params.messages) == ["replaced"]
    # Iterators walk by index over the list as it is now.
    assert [m.content for m in iterator] == ["replaced"]
    # Views taken now write through again.
    params.messages[0].content = "live"
    assert contents(params.messages) == ["live"]


def test_element_view_written_before_a_change_writes_in_place():
    message = vt.ChatMessage()
    message.tool_calls = [vt.ToolCall(id="a"), vt.ToolCall(id="b")]
    view = message.tool_calls[1]
    view.name = "search"
    assert message.tool_calls[1].name == "search"
    message.tool_calls[1] = vt.ToolCall(id="c")  # same place: the view follows the element
    assert view.id == "c"


def test_views_keep_their_owner_alive():
    params = vt.CompletionParams()
    params.messages.append(msg("kept"))
    element = params.messages[0]
    messages = params.messages
    del params
    gc.collect()
    assert element.content == "kept" and len(messages) == 1


@pytest.mark.parametrize("make", [
    lambda: vt.ChatMessageList([msg("a"), msg("b")]),
    lambda: vt.ToolCallList([vt.ToolCall(id="a"), vt.ToolCall(id="b")]),
])
def test_iterators_end_with_stop_iteration_in_every_form(make):
    items = make()
    assert len([x for x in items]) == 2 and sum(1 for _ in items) == 2
    it = iter(items)
    next(it), it.__next__()
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        it.__next__()
    assert next(iter(type(items)()), "empty") == "empty"
