import threading

import pytest

import vantorel_engine._vantorel as vt


class TestStoreItem:
    def test_defaults_and_repr(self):
        item = vt.StoreItem()
        assert (item.ns, item.key, item.created_at, item.updated_at) == ([], "", 0, 0)
        assert repr(item) == "<StoreItem />"

    @pytest.mark.parametrize("ns, key, text", [
        (["users", "u1", "prefs"], "theme", "<StoreItem /users/u1/prefs/theme>"),
        (["a/b"], "c", "<StoreItem /a/b/c>"),
        (["a", "b"], "c", "<StoreItem /a/b/c>"),
    ])
    def test_repr_joins_parts_unescaped(self, ns, key, text):
        item = vt.StoreItem()
        item.ns, item.key = ns, key
        assert repr(item) == text

    def test_reads_are_copies(self):
        item = vt.StoreItem()
        item.ns = ("a",)
        item.ns.append("b")
        item.value = (1, 2)
        item.value.append(3)
        assert item.ns == ["a"] and item.value == [1, 2]
        with pytest.raises(TypeError):
            item.ns = "ab"


class TestInMemoryStore:
    def test_put_get_overwrite_len(self):
        store = vt.InMemoryStore()
        assert len(store) == 0 and not store
        store.put(["users", "u1"], "a", {"x": 1})
        store.put(["users", "u1"], "b", 2)
        store.put(["users", "u1"], "a", {"x": 3})
        assert len(store) == 2 and store
        item = store.get(["users", "u1"], "a")
        assert item.value == {"x": 3} and item.created_at <= item.updated_at
        assert store.get(["users", "u1"], "zzz") is None
        assert store.get(["users", "u1"], "a") is not store.get(["users", "u1"], "a")

    def test_search_and_namespaces_match_whole_parts(self):
        store = vt.InMemoryStore()
        for ns in (["users", "u1"], ["users", "u2"], ["users2"]):
            store.put(ns, "k", 1)
        assert [i.ns for i in store.search(["users"])] == [["users", "u1"], ["users", "u2"]]
        assert len(store.search([], limit=1)) == 1 and store.search([], 0) == []
        assert store.list_namespaces(prefix=["users"]) == [["users", "u1"], ["users", "u2"]]
        store.delete_item(["users", "u1"], "k")
        store.delete_item(["users", "u1"], "k")
        assert store.list_namespaces() == [["users", "u2"], ["users2"]]

    @pytest.mark.parametrize("call", [
        lambda s: s.search("users"),
        lambda s: s.search(["users"], 1.5),
        lambda s: s.search(["users"], 2**31),
        lambda s: s.put(["a", 1], "k", 1),
    ])
    def test_bad_arguments(self, call):
        with pytest.raises(TypeError):
            call(vt.InMemoryStore())

    @pytest.mark.timeout(60)
    def test_concurrent_threads(self):
        store = vt.InMemoryStore()

        def work(t):
            for i in range(300):
                store.put(["t", str(t)], str(i), i)
                store.search(["t"], 5)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(store) == 1200


class DictStore(vt.Store):
    def __init__(self):
        super().__init__()
        self.items = {}
        self.calls = []

    def put(self, ns, key, value):
        self.calls.append(("put", ns, key, value))
        item = vt.StoreItem()
        item.ns, item.key, item.value = ns, key, value
        self.items[(tuple(ns), key)] = item
        return "ignored"

    def get(self, ns, key):
        self.calls.append(("get", ns, key))
        return self.items.get((tuple(ns), key))


class TestPythonStore:
    def test_calls_reach_the_subclass_through_the_interface(self):
        store = DictStore()
        vt.Store.put(store, ("a",), "k", (1, {2: 3}))
        assert store.calls[-1] == ("put", ["a"], "k", [1, {"2": 3}])
        assert vt.Store.get(store, ["a"], "k").value == [1, {"2": 3}]
        assert vt.Store.get(store, ["a"], "missing") is None

    def test_missing_operations_fail_by_name(self):
        with pytest.raises(RuntimeError, match=r'Tried to call pure virtual function "Store::put"'):
            vt.Store().put(["a"], "k", 1)
        with pytest.raises(RuntimeError, match=r'"Store::search"'):
            vt.Store.search(DictStore(), ["a"])

    def test_super_call_does_not_recurse(self):
        class Delegating(vt.Store):
            def put(self, ns, key, value):
                super().put(ns, key, value)

        with pytest.raises(RuntimeError, match=r'"Store::put"'):
            vt.Store.put(Delegating(), ["a"], "k", 1)

    @pytest.mark.parametrize("result, ok", [
        ({"not": "an item"}, False),
        ("text", False),
        (None, True),
    ])
    def test_get_result_is_checked(self, result, ok):
        class Returns(vt.Store):
            def get(self, ns, key):
                return result

        if ok:
            assert vt.Store.get(Returns(), ["a"], "k") is None
        else:
            with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
                vt.Store.get(Returns(), ["a"], "k")

    def test_search_and_list_namespaces_results(self):
        item = vt.StoreItem()
        item.key = "k"

        class Results(vt.Store):
            def __init__(self, found):
                super().__init__()
                self.found = found
                self.args = None

            def search(self, ns_prefix, limit):
                self.args = (ns_prefix, limit)
                return self.found

            def list_namespaces(self, prefix):
                return [("a", "b")]

        generated = Results((i for i in [item, item]))
        assert [i.key for i in vt.Store.search(generated, ("x",))] == ["k", "k"]
        assert generated.args == (["x"], 100)
        assert vt.Store.list_namespaces(generated) == [["a", "b"]]
        for bad in (item, "text"):
            with pytest.raises(RuntimeError, match="Unable to cast"):
                vt.Store.search(Results(bad), [])

    @pytest.mark.timeout(60)
    def test_called_from_other_threads(self):
        store = DictStore()
        errors = []

        def work(t):
            try:
                for i in range(50):
                    vt.Store.put(store, ["t"], f"{t}-{i}", i)
            except Exception as exc:  # pragma: no cover - reported below
                errors.append(exc)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == [] and len(store.items) == 200

    def test_plain_store_is_always_true(self):
        store = DictStore()
        assert store
        with pytest.raises(TypeError):
            len(store)
