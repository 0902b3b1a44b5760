import gc
import weakref

import pytest

import vantorel
import vantorel_engine._vantorel as vt


class TestNodeContext:
    def test_defaults(self):
        ctx = vt.NodeContext()
        assert ctx.provider is None
        assert (ctx.model, ctx.instructions, ctx.extra_config) == ("", "", {})
        with pytest.raises(AttributeError):
            ctx.tools

    def test_json_member_is_converted_on_every_access(self):
        ctx = vt.NodeContext(extra_config=None)
        assert ctx.extra_config is None
        ctx.extra_config = {"a": [1]}
        read = ctx.extra_config
        read["b"] = 2
        assert ctx.extra_config == {"a": [1]}

    def test_provider_write_keeps_object_and_refuses_non_providers(self):
        ctx = vt.NodeContext()
        ctx.provider = None
        assert ctx.provider is None and ctx._pyprovider is None
        with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
            ctx.provider = 5
        assert ctx.provider is None and ctx._pyprovider is None

    def test_constructor_keeps_its_provider_alive(self):
        class Named(vt.Provider):
            def get_name(self):
                return "named"

        provider = Named()
        ref = weakref.ref(provider)
        ctx = vt.NodeContext(provider=provider, model="m")
        del provider
        gc.collect()
        assert ctx.provider is ref() and ref() is not None
        assert not hasattr(ctx, "_pyprovider")
        del ctx
        gc.collect()
        assert ref() is None

    @pytest.mark.parametrize("tools", ["abc", b"abc", {}, {"a": 1}, 3, [None]])
    @pytest.mark.parametrize("cls", [vt.NodeContext, vantorel.NodeContext], ids=["module", "package"])
    def test_tools_refuse_what_is_not_a_sequence_of_tools(self, cls, tools):
        with pytest.raises(TypeError):
            cls(tools=tools)

    def test_accepts_attributes(self):
        ctx = vt.NodeContext()
        ctx._pytools = []
        assert ctx._pytools == []


class TestChannelWriteSendCommand:
    def test_mode_members_are_exported_on_the_class(self):
        assert vt.ChannelWrite.OVERWRITE is vt.ChannelWrite.Mode.OVERWRITE
        assert vt.ChannelWrite("x", 1).mode == vt.ChannelWrite.REDUCE
        assert vt.ChannelWrite.Mode.REDUCE != 0

    @pytest.mark.parametrize(
        "mode, text",
        [
            (vt.ChannelWrite.REDUCE, "<ChannelWrite channel=x>"),
            (vt.ChannelWrite.OVERWRITE, "<ChannelWrite channel=x mode=OVERWRITE>"),
            (vt.ChannelWrite.Mode(2), "<ChannelWrite channel=x>"),
        ],
    )
    def test_repr(self, mode, text):
        assert repr(vt.ChannelWrite("x", {"secret": 1}, mode)) == text

    def test_values_are_copies(self):
        write = vt.ChannelWrite("x", {"a": 1})
        write.value["b"] = 2
        assert write.value == {"a": 1}
        send = vt.Send("node")
        assert send.input == {}
        with pytest.raises(AttributeError):
            write.extra = 1

    def test_required_arguments(self):
        with pytest.raises(TypeError):
            vt.ChannelWrite("x")
        with pytest.raises(TypeError):
            vt.Send()

    def test_command_updates_copy_in_and_view_out(self):
        updates = vt.ChannelWriteList([vt.ChannelWrite("a", 1)])
        command = vt.Command("next", updates)
        updates.append(vt.ChannelWrite("b", 2))
        assert len(command.updates) == 1
        command.updates.append(vt.ChannelWrite("c", 3))
        assert [w.channel for w in command.updates] == ["a", "c"]
        command.updates = [vt.ChannelWrite("z", 0)]
        assert [w.channel for w in command.updates] == ["z"]
        assert len(vt.Command("n").updates) == 0


class TestStreamMode:
    def test_members(self):
        assert int(vt.StreamMode.ALL) == 255 and int(vt.StreamMode.DEBUG) == 16

    def test_or_and(self):
        both = vt.StreamMode.EVENTS | vt.StreamMode.TOKENS
        assert both == vt.StreamMode(3) and both != 3 and both.name == "???"
        tokens = vt.StreamMode.ALL & vt.StreamMode.TOKENS
        assert tokens == vt.StreamMode.TOKENS and tokens is not vt.StreamMode.TOKENS
        assert tokens.name == "TOKENS"

    def test_every_value_is_true_so_flags_are_tested_by_number(self):
        empty = vt.StreamMode.EVENTS & vt.StreamMode.TOKENS
        assert int(empty) == 0 and bool(empty) is True
        assert bool(vt.StreamMode(0)) is True

    @pytest.mark.parametrize("op", [lambda: vt.StreamMode.EVENTS | 4, lambda: 4 | vt.StreamMode.EVENTS,
                                    lambda: vt.StreamMode(256), lambda: vt.StreamMode(-1),
                                    lambda: vt.StreamMode.TOKENS < 4, lambda: vt.StreamMode(1.0)])
    def test_refused(self, op):
        with pytest.raises(TypeError):
            op()

    def test_ordering(self):
        assert vt.StreamMode.TOKENS < vt.StreamMode.VALUES


class TestGraphEvent:
    def test_defaults_and_copies(self):
        event = vt.GraphEvent()
        assert event.type == vt.GraphEvent.Type.NODE_START
        assert event.node_name == "" and event.data is None
        event.data = {"a": 1}
        event.data["b"] = 2
        assert event.data == {"a": 1}
        assert int(vt.GraphEvent.Type.ERROR) == 5
        assert not hasattr(vt.GraphEvent, "NODE_START")

    def test_type_accepts_only_its_enum(self):
        with pytest.raises(TypeError):
            vt.GraphEvent().type = 1


def test_start_and_end_names():
    assert (vt.START_NODE, vt.END_NODE) == ("__start__", "__end__")
