import threading

import pytest

import vantorel_engine._vantorel as vt


def one_node(node_type):
    return {"nodes": {"n": {"type": node_type}}, "edges": [{"from": "__start__", "to": "n"}]}


class TestNodeResult:
    def test_defaults(self):
        result = vt.NodeResult()
        assert len(result.writes) == 0 and result.command is None and len(result.sends) == 0

    def test_writes_is_a_live_view(self):
        result = vt.NodeResult()
        view = result.writes
        view.append(vt.ChannelWrite("a", 1))
        assert [w.channel for w in result.writes] == ["a"]
        result.writes = [vt.ChannelWrite("b", 2), vt.ChannelWrite("c", 3)]
        assert [w.channel for w in view] == ["b", "c"]

    def test_command_is_copied_both_ways(self):
        result = vt.NodeResult(command=vt.Command("x"))
        result.command.goto_node = "y"
        assert result.command.goto_node == "x"
        empty = vt.NodeResult()
        empty.command = None
        assert empty.command is None
        with pytest.raises(RuntimeError, match="Unable to cast"):
            result.command = 5
        assert result.command.goto_node == "x"
        with pytest.raises(RuntimeError, match="Unable to cast"):
            vt.NodeResult(command="x")

    def test_wrong_list_kinds(self):
        with pytest.raises(TypeError):
            vt.NodeResult(writes=[vt.Send("a")])


class TestCancelToken:
    def test_cancel_is_idempotent_and_seen_from_other_threads(self):
        token = vt.CancelToken()
        assert not token.is_cancelled()
        seen = []
        thread = threading.Thread(target=lambda: (token.cancel(), seen.append(token.is_cancelled())))
        thread.start()
        thread.join(timeout=30)
        token.cancel()
        assert seen == [True] and token.is_cancelled()


class TestViewsHaveNoConstructor:
    @pytest.mark.parametrize("cls", ["GraphState", "RunContext", "NodeInput", "NodeFactory"])
    def test_refused(self, cls):
        with pytest.raises(TypeError):
            getattr(vt, cls)()


class TestNodeFactory:
    def test_register_type_fills_the_dictionary(self):
        def factory(name, config, ctx):
            return object()

        vt.NodeFactory.register_type("fills", factory)
        assert vt._python_factories["fills"] is factory
        assert vt.NodeFactory.instance() is not None
        with pytest.raises(TypeError):
            vt.NodeFactory.register_type("bad", 5)

    def test_later_registration_wins(self):
        calls = []
        vt.NodeFactory.register_type("twice", lambda n, c, x: calls.append("first") or object())
        vt.NodeFactory.register_type("twice", lambda n, c, x: calls.append("second") or object())
        vt.validate(one_node("twice"))
        assert calls == ["second"]

    def test_factory_missing_from_the_dictionary(self):
        vt.NodeFactory.register_type("vanishing", lambda n, c, x: object())
        del vt._python_factories["vanishing"]
        with pytest.raises(RuntimeError, match="node type 'vanishing' is registered with the"):
            vt.validate(one_node("vanishing"))

    def test_node_without_run_compiles(self):
        vt.NodeFactory.register_type("no_run", lambda n, c, x: 42)
        assert vt.validate(one_node("no_run"))
